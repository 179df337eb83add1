// The problem service: a permission decision for the caller in front of every operation on
// problems, then problem storage; a new problem's LaTeX statement must convert to HTML5
// before the problem is stored (where the database keeps statements, the HTML is kept too).
// A name or statement with a NUL byte, a test group of an unknown strategy or with a negative
// number of tests is refused with the validation error before anything is converted or
// stored.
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
  // Checks "update", needs the judge's tables, converts the new description (a failure
  // changes nothing), then rewrites the four fields and the kept HTML together;
  // ErrNotFound for a missing id.
  errors::Err UpdateProblem(const Context& ctx, const models::Problem& problem) override;
  errors::Err DeleteProblem(const Context& ctx, std::int32_t id) override;

  errors::Err CheckNewProblem(const models::Problem& problem,
                              const std::vector<models::TestGroupData>& groups) override;
  // A creation whose test data go to storage as they arrive (where the database keeps them);
  // its Finish checks "create", converts and stores like CreateProblem, with the groups.
  errors::Result<std::unique_ptr<transport::ProblemCreation>> BeginCreation(
      const Context& ctx) override;
  // Checks "read"; the problem and its details (needs the judge's tables).
  errors::Result<std::pair<models::Problem, models::ProblemDetails>> ReadFullProblemById(
      const Context& ctx, std::int32_t id) override;
  // Checks "read".
  errors::Result<models::ProblemPage> ListProblems(const Context& ctx,
                                                   const models::ProblemPageQuery& query) override;
  // Checks "read_tests".
  // The read of ReadProblemById or ReadFullProblemById, made now (see the transport's
  // interface); those answer from it after their own check of "read".
  Context PrefetchProblem(const Context& ctx, std::int32_t id, bool full,
                          const Spawn& spawn) override;
  Context PrefetchPage(const Context& ctx, const models::ProblemPageQuery& query,
                       const Spawn& spawn) override;
  // Checks "read", needs the judge's tables; ErrNotFound for a missing id.
  errors::Result<std::string> ReadProblemStatement(const Context& ctx, std::int32_t id) override;
  errors::Result<std::unique_ptr<transport::TestDataReader>> ReadProblemTests(
      const Context& ctx, std::int32_t id) override;

 private:
  class Creation;

  errors::Err check(const Context& ctx, std::string_view action);
  // The statement converted to HTML5; the Pandoc client's error unchanged.
  errors::Result<std::string> convert(const Context& ctx, const models::Problem& problem);

  ProblemStorage& problemStorage_;
  PandocClient& pandocClient_;
  IPermissionService& permissionService_;
};

std::unique_ptr<ProblemService> NewProblemService(ProblemStorage& problemStorage,
                                                  PandocClient& pandocClient,
                                                  IPermissionService& permissionService);

}  // namespace tester::services
