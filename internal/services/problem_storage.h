// What the service layer needs of problem storage.
//
// Implementations are safe for concurrent use. Every failure is a storage-layer error.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"
#include "internal/models/problem_details.h"
#include "internal/models/problem_page.h"
#include "internal/transport/problem_service.h"

namespace tester::services {

// A creation in progress whose test data go to the database as they arrive. Nothing of it
// is kept unless Commit succeeds; dropping it, or a failed Commit, discards everything.
class ProblemDraft {
 public:
  virtual ~ProblemDraft() = default;
  // Stores the next bytes of the test data (pieces of up to kTestDataChunkBytes).
  virtual errors::Err Append(const Context& ctx, std::string_view bytes) = 0;
  // Stores the problem with its groups and tests (as CreateProblem does), its statement's
  // HTML and the test data appended, all at once; gives the new problem's id (0 on error).
  virtual errors::Result<std::int32_t> Commit(const Context& ctx, const models::Problem& problem,
                                              const std::vector<models::TestGroupData>& groups,
                                              std::string_view statementHtml) = 0;
};

class ProblemStorage {
 public:
  virtual ~ProblemStorage() = default;

  // Stores the problem with its groups and their tests in one transaction; gives the new
  // problem's id (0 on error).
  virtual errors::Result<std::int32_t> CreateProblem(
      const Context& ctx, const models::Problem& problem,
      const std::vector<models::TestGroupData>& groups) = 0;
  // ErrNotFound when no problem has the id.
  virtual errors::Result<models::Problem> ReadProblemById(const Context& ctx, std::int32_t id) = 0;
  // Rewrites name, description and the limits of the problem with problem.Id.
  virtual errors::Err UpdateProblem(const Context& ctx, const models::Problem& problem) = 0;
  virtual errors::Err DeleteProblem(const Context& ctx, std::int32_t id) = 0;

  // The tables that keep test data and statements. When one is missing (a database with
  // the original schema only), MissingTables gives the error to answer with (code
  // ErrConflict, naming the table and deploy/schema.sql), BeginProblem gives no draft, and
  // the operations below fail with that error.
  virtual errors::Err MissingTables() const = 0;
  virtual errors::Result<std::unique_ptr<ProblemDraft>> BeginProblem(const Context& ctx) = 0;
  // Rewrites the four fields like UpdateProblem and replaces the kept statement HTML, in
  // one statement; ErrNotFound when no problem has problem.Id.
  virtual errors::Err UpdateProblem(const Context& ctx, const models::Problem& problem,
                                    std::string_view statementHtml) = 0;
  // The problem with the id and its groups, statement HTML and test data size (empty when
  // it has none of them), read together, as they were at one moment; ErrNotFound when no
  // problem has the id.
  virtual errors::Result<std::pair<models::Problem, models::ProblemDetails>> ReadFullProblem(
      const Context& ctx, std::int32_t id) = 0;
  // The kept statement HTML of the problem with the id (empty when none was kept);
  // ErrNotFound when no problem has the id.
  virtual errors::Result<std::string> ReadStatementHtml(const Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<models::ProblemPage> ListProblems(
      const Context& ctx, const models::ProblemPageQuery& query) = 0;
  // ErrNotFound when no problem has the id; ErrConflict when it has no stored test data.
  virtual errors::Result<std::unique_ptr<transport::TestDataReader>> ReadTestData(
      const Context& ctx, std::int32_t id) = 0;
};

}  // namespace tester::services
