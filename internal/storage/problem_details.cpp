// A problem with its details (groups, statement HTML, test data size), its statement HTML
// alone, and the update that replaces the statement with its HTML.
#include <string>
#include <string_view>

#include "internal/storage/errhandling.h"
#include "internal/storage/problem.h"
#include "internal/storage/problem_rows.h"

namespace tester::storage {
namespace {

constexpr std::string_view kUpdateWithStatement =
    "WITH updated AS (\n"
    "  UPDATE problems SET name=?,description=?,time_limit=?,memory_limit=? WHERE id=?\n"
    "  RETURNING id)\n"
    "INSERT INTO problem_statements (problem_id, html) SELECT id, ? FROM updated\n"
    "ON CONFLICT (problem_id) DO UPDATE SET html = EXCLUDED.html";

// The groups of a problem as "strategy:tests,..." in id order (NULL without groups) appear
// in the statements below as the subquery over testgroups g.
constexpr std::string_view kReadFull =
    "SELECT p.id, p.name, p.description, p.time_limit, p.memory_limit, p.created_at,\n"
    "       p.updated_at, s.html, d.size,\n"
    "       (SELECT string_agg(g.testing_strategy || ':' ||\n"
    "                          (SELECT count(*) FROM tests t WHERE t.testgroup_id = g.id),\n"
    "                          ',' ORDER BY g.id)\n"
    "        FROM testgroups g WHERE g.problem_id = p.id)\n"
    "FROM problems p\n"
    "LEFT JOIN problem_statements s ON s.problem_id = p.id\n"
    "LEFT JOIN problem_test_data d ON d.problem_id = p.id\n"
    "WHERE p.id = ?";

constexpr std::string_view kReadStatementHtml =
    "SELECT s.html FROM problems p\n"
    "LEFT JOIN problem_statements s ON s.problem_id = p.id\n"
    "WHERE p.id = ?";

}  // namespace

errors::Err ProblemStorage::UpdateProblem(const Context& ctx, const models::Problem& problem,
                                          std::string_view statementHtml) {
  if (missingTables_) return missingTables_;
  auto r = db_->Exec(ctx, kUpdateWithStatement, problem.Name, problem.Description,
                     problem.TimeLimit, problem.MemoryLimit, problem.Id, statementHtml);
  if (r.err) return handlePgErr(r.err);
  if (r.value == 0) {
    return errors::StorageError(nullptr, errors::ErrNotFound,
                                "no problem with id " + std::to_string(problem.Id.value_or(0)));
  }
  return nullptr;
}

errors::Result<std::pair<models::Problem, models::ProblemDetails>> ProblemStorage::ReadFullProblem(
    const Context& ctx, std::int32_t id) {
  if (missingTables_) return {{}, missingTables_};
  auto rows = db_->QueryRow(ctx, kReadFull, id);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  auto problem = ScanProblem(rows.value, 0);
  if (problem.err) return {{}, handlePgErr(problem.err)};
  auto details = ScanDetails(rows.value, 0, 7);
  if (details.err) return {{}, handlePgErr(details.err)};
  return {{std::move(problem.value), std::move(details.value)}, nullptr};
}

errors::Result<std::string> ProblemStorage::ReadStatementHtml(const Context& ctx, std::int32_t id) {
  if (missingTables_) return {{}, missingTables_};
  auto rows = db_->QueryRow(ctx, kReadStatementHtml, id);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  return {std::string(rows.value.Value(0, 0).value_or("")), nullptr};
}

}  // namespace tester::storage
