// The problem service: a permission decision for the caller in front of every operation on
// problems, then problem storage; a new problem's LaTeX statement must convert to HTML5
// before the problem is stored.
//
// The caller is the `User` that the call context carries under models::CallUserKey; a
// context without one is refused like a caller whom the policy refuses. A refusal is the
// service error ErrNoPermission, "permission denied"; every other error (of the policy's
// collaborators, the Pandoc client, storage) comes back unchanged.
//
// Thread-safe: stateless; the collaborators must be safe for concurrent use. It holds them
// by reference: they must outlive the service.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"
#include "internal/services/pandoc_client.h"
#include "internal/services/permission_service.h"
#include "internal/services/problem_storage.h"
#include "internal/transport/problem_service.h"

namespace tester::services {

class ProblemService final : public transport::ProblemService {
 public:
  ProblemService(ProblemStorage& problemStorage, PandocClient& pandocClient,
                 IPermissionService& permissionService);

  // The permission checks alone, for the actions "create", "read", "update", "delete".
  errors::Err CanCreateProblem(const Context& ctx) override;
  errors::Err CanReadProblemById(const Context& ctx);
  errors::Err CanUpdateProblem(const Context& ctx);
  errors::Err CanDeleteProblem(const Context& ctx);

  // Checks "create", converts the description (a failure stores nothing), then stores the
  // problem as given, without test groups. Gives the new id.
  errors::Result<std::int32_t> CreateProblem(const Context& ctx,
                                             const models::Problem& problem) override;
  errors::Result<models::Problem> ReadProblemById(const Context& ctx, std::int32_t id) override;
  errors::Err UpdateProblem(const Context& ctx, const models::Problem& problem) override;
  errors::Err DeleteProblem(const Context& ctx, std::int32_t id) override;

 private:
  errors::Err check(const Context& ctx, std::string_view action);

  ProblemStorage& problemStorage_;
  PandocClient& pandocClient_;
  IPermissionService& permissionService_;
};

std::unique_ptr<ProblemService> NewProblemService(ProblemStorage& problemStorage,
                                                  PandocClient& pandocClient,
                                                  IPermissionService& permissionService);

}  // namespace tester::services
