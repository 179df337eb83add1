#include "internal/services/problem_service.h"

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/models/call_user.h"

namespace tester::services {

namespace {

// A read started before its caller was known (PrefetchProblem, PrefetchPage), kept in the
// call's context under a key of its kind: the read that follows waits for it once the
// caller may read, if it asks for the same thing.
template <class Key, class Value>
struct Prefetched {
  Key key;
  std::mutex mu;
  std::condition_variable done;
  bool ready = false;  // guarded by mu
  bool taken = false;  // guarded by mu
  Value value;         // set before ready

  // Runs read on spawn's thread; the context for the read that follows, ctx itself when
  // spawn had no thread.
  static Context Start(const Context& ctx, std::string_view ctxKey, Key key,
                       const transport::ProblemService::Spawn& spawn,
                       std::function<Value(const Context&, const Key&)> read) {
    auto p = std::make_shared<Prefetched>();
    p->key = std::move(key);
    const bool started = spawn([ctx, p, read = std::move(read)] {
      p->value = read(ctx, p->key);
      {
        std::lock_guard lock(p->mu);
        p->ready = true;
      }
      p->done.notify_all();
    });
    return started ? ctx.WithValue(std::string(ctxKey), std::shared_ptr<Prefetched>(p)) : ctx;
  }

  // The value prefetched for key under ctxKey, once it is there, moved out of the context:
  // it is read once. nullopt when none was, when it was taken already, or when ctx ends
  // first.
  static std::optional<Value> Take(const Context& ctx, std::string_view ctxKey, const Key& key) {
    const std::any* held = ctx.Value(ctxKey);
    if (held == nullptr) return std::nullopt;
    const auto* p = std::any_cast<std::shared_ptr<Prefetched>>(held);
    if (p == nullptr || !*p || !((*p)->key == key)) return std::nullopt;
    std::unique_lock lock((*p)->mu);
    while (!(*p)->ready) {
      if (ctx.Done()) return std::nullopt;
      (*p)->done.wait_for(lock, std::chrono::milliseconds(5));
    }
    if ((*p)->taken) return std::nullopt;
    (*p)->taken = true;
    return std::move((*p)->value);
  }
};

using PrefetchedProblem = Prefetched<std::int32_t, errors::Result<models::Problem>>;
using PrefetchedFullProblem =
    Prefetched<std::int32_t, errors::Result<std::pair<models::Problem, models::ProblemDetails>>>;
using PrefetchedPage = Prefetched<models::ProblemPageQuery, errors::Result<models::ProblemPage>>;
constexpr std::string_view kPrefetchedProblemKey = "services.prefetched-problem";
constexpr std::string_view kPrefetchedFullProblemKey = "services.prefetched-full-problem";
constexpr std::string_view kPrefetchedPageKey = "services.prefetched-page";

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
  const models::User* user = models::CallerOf(ctx);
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
  if (!full) {
    return PrefetchedProblem::Start(ctx, kPrefetchedProblemKey, id, spawn,
                                    [this](const Context& c, std::int32_t problem) {
                                      return problemStorage_.ReadProblemById(c, problem);
                                    });
  }
  if (problemStorage_.MissingTables()) return ctx;  // the read answers that itself
  return PrefetchedFullProblem::Start(ctx, kPrefetchedFullProblemKey, id, spawn,
                                      [this](const Context& c, std::int32_t problem) {
                                        return problemStorage_.ReadFullProblem(c, problem);
                                      });
}

Context ProblemService::PrefetchPage(const Context& ctx, const models::ProblemPageQuery& query,
                                     const Spawn& spawn) {
  return PrefetchedPage::Start(ctx, kPrefetchedPageKey, query, spawn,
                               [this](const Context& c, const models::ProblemPageQuery& q) {
                                 return problemStorage_.ListProblems(c, q);
                               });
}

errors::Result<std::pair<models::Problem, models::ProblemDetails>>
ProblemService::ReadFullProblemById(const Context& ctx, std::int32_t id) {
  if (errors::Err err = CanReadProblemById(ctx)) return {{}, err};
  if (errors::Err err = problemStorage_.MissingTables()) return {{}, err};
  if (auto read = PrefetchedFullProblem::Take(ctx, kPrefetchedFullProblemKey, id)) {
    return std::move(*read);
  }
  return problemStorage_.ReadFullProblem(ctx, id);
}

errors::Result<models::ProblemPage> ProblemService::ListProblems(
    const Context& ctx, const models::ProblemPageQuery& query) {
  if (errors::Err err = CanReadProblemById(ctx)) return {{}, err};
  if (auto read = PrefetchedPage::Take(ctx, kPrefetchedPageKey, query)) {
    return std::move(*read);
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
  if (auto read = PrefetchedProblem::Take(ctx, kPrefetchedProblemKey, id)) {
    return std::move(*read);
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
