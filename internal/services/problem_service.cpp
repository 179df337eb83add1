#include "internal/services/problem_service.h"

#include <any>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// A read started before its caller was known (PrefetchProblem), under this key of the
// call's context: the read that follows waits for it once the caller may read.
constexpr std::string_view kPrefetchedKey = "services.prefetched-problem";
struct Prefetched {
  std::int32_t id = 0;
  bool full = false;
  std::mutex mu;
  std::condition_variable done;
  bool ready = false;  // guarded by mu
  errors::Result<models::Problem> basic;
  errors::Result<std::pair<models::Problem, models::ProblemDetails>> details;
};

// The same for a page of the list.
constexpr std::string_view kPrefetchedPageKey = "services.prefetched-page";
struct PrefetchedPage {
  models::ProblemPageQuery query;
  std::mutex mu;
  std::condition_variable done;
  bool ready = false;  // guarded by mu
  errors::Result<models::ProblemPage> page;
};
using PrefetchedPageRef = std::shared_ptr<PrefetchedPage>;
using PrefetchedRef = std::shared_ptr<Prefetched>;

// The read prefetched for id in this view, or nullptr.
Prefetched* prefetched(const Context& ctx, std::int32_t id, bool full) {
  const std::any* value = ctx.Value(kPrefetchedKey);
  if (value == nullptr) return nullptr;
  const auto* p = std::any_cast<PrefetchedRef>(value);
  if (p == nullptr || !*p || (*p)->id != id || (*p)->full != full) return nullptr;
  return p->get();
}

// Waits for a prefetched read within ctx; false when ctx ended first.
template <class Read>
bool awaitPrefetched(const Context& ctx, Read& read) {
  std::unique_lock lock(read.mu);
  while (!read.ready) {
    if (ctx.Done()) return false;
    read.done.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

errors::Err refuseNul(const std::optional<std::string>& text, const char* field) {
  if (text && text->find('\0') != std::string::npos) {
    return errors::ServiceError(nullptr, errors::ErrValidationFailed,
                                std::string("the ") + field + " contains a NUL byte");
  }
  return nullptr;
}

}  // namespace

// The test data go to the storage's draft, when there is one, until Finish.
class ProblemService::Creation final : public transport::ProblemCreation {
 public:
  Creation(ProblemService& service, std::unique_ptr<ProblemDraft> draft)
      : service_(service), draft_(std::move(draft)) {}

  errors::Err Append(const Context& ctx, std::string_view bytes) override {
    return draft_ ? draft_->Append(ctx, bytes) : nullptr;
  }

  errors::Result<std::int32_t> Finish(const Context& ctx, const models::Problem& problem,
                                      const std::vector<models::TestGroupData>& groups) override {
    if (errors::Err err = service_.CanCreateProblem(ctx)) return {0, err};
    if (errors::Err err = service_.CheckNewProblem(problem, groups)) return {0, err};
    auto html = service_.convert(ctx, problem);
    if (html.err) return {0, html.err};
    if (!draft_) return service_.problemStorage_.CreateProblem(ctx, problem, groups);
    return draft_->Commit(ctx, problem, groups, html.value);
  }

 private:
  ProblemService& service_;
  std::unique_ptr<ProblemDraft> draft_;
};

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
  if (errors::Err err = CheckNewProblem(problem, {})) return {0, err};
  // The conversion only proves that the statement converts; the HTML is not kept.
  if (errors::Err err = convert(ctx, problem).err) return {0, err};
  return problemStorage_.CreateProblem(ctx, problem, std::vector<models::TestGroupData>{});
}

errors::Result<std::string> ProblemService::convert(const Context& ctx,
                                                    const models::Problem& problem) {
  static const std::string kNoDescription;
  const std::string& latex = problem.Description ? *problem.Description : kNoDescription;
  return pandocClient_.ConvertLatexToHtml5(ctx, latex);
}

errors::Err ProblemService::CheckNewProblem(const models::Problem& problem,
                                            const std::vector<models::TestGroupData>& groups) {
  if (errors::Err err = refuseNul(problem.Name, "name")) return err;
  if (errors::Err err = refuseNul(problem.Description, "description")) return err;
  if (groups.size() > models::kMaxTestGroups) {
    return errors::ServiceError(
        nullptr, errors::ErrValidationFailed,
        "a problem can have at most " + std::to_string(models::kMaxTestGroups) + " test groups");
  }
  std::int64_t tests = 0;
  for (const models::TestGroupData& group : groups) {
    if (errors::Err err = group.Ts.Valid()) return err;
    if (group.TestAmount < 0) {
      return errors::ServiceError(nullptr, errors::ErrValidationFailed,
                                  "a test group cannot have a negative number of tests");
    }
    tests += group.TestAmount;
  }
  if (tests > models::kMaxTests) {
    return errors::ServiceError(
        nullptr, errors::ErrValidationFailed,
        "a problem can have at most " + std::to_string(models::kMaxTests) + " tests");
  }
  return nullptr;
}

errors::Result<std::unique_ptr<transport::ProblemCreation>> ProblemService::BeginCreation(
    const Context& ctx) {
  auto draft = problemStorage_.BeginProblem(ctx);
  if (draft.err) return {nullptr, draft.err};
  return {std::make_unique<Creation>(*this, std::move(draft.value)), nullptr};
}

Context ProblemService::PrefetchProblem(const Context& ctx, std::int32_t id, bool full,
                                        const Spawn& spawn) {
  if (full && problemStorage_.MissingTables()) return ctx;  // the read answers that itself
  auto read = std::make_shared<Prefetched>();
  read->id = id;
  read->full = full;
  const bool started = spawn([this, ctx, read] {
    if (read->full) {
      read->details = problemStorage_.ReadFullProblem(ctx, read->id);
    } else {
      read->basic = problemStorage_.ReadProblemById(ctx, read->id);
    }
    {
      std::lock_guard lock(read->mu);
      read->ready = true;
    }
    read->done.notify_all();
  });
  if (!started) return ctx;
  return ctx.WithValue(std::string(kPrefetchedKey), PrefetchedRef(std::move(read)));
}

Context ProblemService::PrefetchPage(const Context& ctx, const models::ProblemPageQuery& query,
                                     const Spawn& spawn) {
  auto read = std::make_shared<PrefetchedPage>();
  read->query = query;
  const bool started = spawn([this, ctx, read] {
    read->page = problemStorage_.ListProblems(ctx, read->query);
    {
      std::lock_guard lock(read->mu);
      read->ready = true;
    }
    read->done.notify_all();
  });
  if (!started) return ctx;
  return ctx.WithValue(std::string(kPrefetchedPageKey), PrefetchedPageRef(std::move(read)));
}

errors::Result<std::pair<models::Problem, models::ProblemDetails>>
ProblemService::ReadFullProblemById(const Context& ctx, std::int32_t id) {
  if (errors::Err err = CanReadProblemById(ctx)) return {{}, err};
  if (errors::Err err = problemStorage_.MissingTables()) return {{}, err};
  if (Prefetched* read = prefetched(ctx, id, true);
      read != nullptr && awaitPrefetched(ctx, *read)) {
    return read->details;
  }
  return problemStorage_.ReadFullProblem(ctx, id);
}

errors::Result<models::ProblemPage> ProblemService::ListProblems(
    const Context& ctx, const models::ProblemPageQuery& query) {
  if (errors::Err err = CanReadProblemById(ctx)) return {{}, err};
  if (const std::any* value = ctx.Value(kPrefetchedPageKey)) {
    const auto* read = std::any_cast<PrefetchedPageRef>(value);
    if (read != nullptr && *read && (*read)->query == query && awaitPrefetched(ctx, **read)) {
      return (*read)->page;
    }
  }
  return problemStorage_.ListProblems(ctx, query);
}

errors::Result<std::unique_ptr<transport::TestDataReader>> ProblemService::ReadProblemTests(
    const Context& ctx, std::int32_t id) {
  if (errors::Err err = check(ctx, "read_tests")) return {nullptr, err};
  return problemStorage_.ReadTestData(ctx, id);
}

errors::Result<std::string> ProblemService::ReadProblemStatement(const Context& ctx,
                                                                 std::int32_t id) {
  if (errors::Err err = CanReadProblemById(ctx)) return {{}, err};
  if (errors::Err err = problemStorage_.MissingTables()) return {{}, err};
  return problemStorage_.ReadStatementHtml(ctx, id);
}

errors::Result<models::Problem> ProblemService::ReadProblemById(const Context& ctx,
                                                                std::int32_t id) {
  if (errors::Err err = CanReadProblemById(ctx)) return {{}, err};
  if (Prefetched* read = prefetched(ctx, id, false);
      read != nullptr && awaitPrefetched(ctx, *read)) {
    return read->basic;
  }
  return problemStorage_.ReadProblemById(ctx, id);
}

errors::Err ProblemService::UpdateProblem(const Context& ctx, const models::Problem& problem) {
  if (errors::Err err = CanUpdateProblem(ctx)) return err;
  if (errors::Err err = problemStorage_.MissingTables()) return err;
  if (errors::Err err = CheckNewProblem(problem, {})) return err;
  auto html = convert(ctx, problem);
  if (html.err) return html.err;
  return problemStorage_.UpdateProblem(ctx, problem, html.value);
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
