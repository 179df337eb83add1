#include "internal/services/problem_service.h"

#include <any>
#include <string>
#include <vector>

#include "internal/models/call_user.h"

namespace tester::services {

namespace {

// The caller that the transport put into the context; nullptr when there is none.
const models::User* extractUser(const Context& ctx) {
  const std::any* value = ctx.Value(models::CallUserKey);
  if (value == nullptr) return nullptr;
  const auto* user = std::any_cast<models::UserRef>(value);
  return user == nullptr ? nullptr : user->get();
}

}  // namespace

ProblemService::ProblemService(ProblemStorage& problemStorage, PandocClient& pandocClient,
                               IPermissionService& permissionService)
    : problemStorage_(problemStorage),
      pandocClient_(pandocClient),
      permissionService_(permissionService) {}

errors::Err ProblemService::check(const Context& ctx, std::string_view action) {
  const models::User* user = extractUser(ctx);
  if (user != nullptr && permissionService_.Allowed(ctx, *user, action)) return nullptr;
  return errors::ServiceError(nullptr, errors::ErrNoPermission, "permission denied");
}

errors::Err ProblemService::CanCreateProblem(const Context& ctx) { return check(ctx, "create"); }
errors::Err ProblemService::CanReadProblemById(const Context& ctx) { return check(ctx, "read"); }
errors::Err ProblemService::CanUpdateProblem(const Context& ctx) { return check(ctx, "update"); }
errors::Err ProblemService::CanDeleteProblem(const Context& ctx) { return check(ctx, "delete"); }

errors::Result<std::int32_t> ProblemService::CreateProblem(const Context& ctx,
                                                           const models::Problem& problem) {
  if (errors::Err err = CanCreateProblem(ctx)) return {0, err};
  // The conversion only proves that the statement converts; the HTML is not kept.
  static const std::string kNoDescription;
  const std::string& latex = problem.Description ? *problem.Description : kNoDescription;
  if (errors::Err err = pandocClient_.ConvertLatexToHtml5(ctx, latex).err) return {0, err};
  return problemStorage_.CreateProblem(ctx, problem, std::vector<models::TestGroupData>{});
}

errors::Result<models::Problem> ProblemService::ReadProblemById(const Context& ctx,
                                                                std::int32_t id) {
  if (errors::Err err = CanReadProblemById(ctx)) return {{}, err};
  return problemStorage_.ReadProblemById(ctx, id);
}

errors::Err ProblemService::UpdateProblem(const Context& ctx, const models::Problem& problem) {
  if (errors::Err err = CanUpdateProblem(ctx)) return err;
  return problemStorage_.UpdateProblem(ctx, problem);
}

errors::Err ProblemService::DeleteProblem(const Context& ctx, std::int32_t id) {
  if (errors::Err err = CanDeleteProblem(ctx)) return err;
  return problemStorage_.DeleteProblem(ctx, id);
}

std::unique_ptr<ProblemService> NewProblemService(ProblemStorage& problemStorage,
                                                  PandocClient& pandocClient,
                                                  IPermissionService& permissionService) {
  return std::make_unique<ProblemService>(problemStorage, pandocClient, permissionService);
}

}  // namespace tester::services
