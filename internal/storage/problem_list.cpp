// Pages of the problem list, with or without the details of each problem.
#include <algorithm>
#include <string_view>

#include "internal/storage/errhandling.h"
#include "internal/storage/problem.h"
#include "internal/storage/problem_rows.h"

namespace tester::storage {
namespace {

// row passes the budget. "fetched" tells how many the cut saw.
constexpr std::string_view kListBasic =
    "SELECT w.id, w.name, w.description, w.time_limit, w.memory_limit, w.created_at,\n"
    "       w.updated_at, w.fetched\n"
    "FROM (SELECT r.*, sum(r.bytes) OVER (ORDER BY r.id) - r.bytes AS before,\n"
    "             count(*) OVER () AS fetched\n"
    "      FROM (SELECT p.*, coalesce(octet_length(p.name), 0) +\n"
    "                        coalesce(octet_length(p.description), 0) AS bytes\n"
    "            FROM problems p WHERE p.id > ?::bigint ORDER BY p.id LIMIT ?) r) w\n"
    "WHERE w.before < ? ORDER BY w.id";
constexpr std::string_view kListFull =
    "SELECT w.id, w.name, w.description, w.time_limit, w.memory_limit, w.created_at,\n"
    "       w.updated_at, w.fetched, w.html, w.size,\n"
    "       (SELECT string_agg(g.testing_strategy || ':' ||\n"
    "                          (SELECT count(*) FROM tests t WHERE t.testgroup_id = g.id),\n"
    "                          ',' ORDER BY g.id)\n"
    "        FROM testgroups g WHERE g.problem_id = w.id)\n"
    "FROM (SELECT r.*, sum(r.bytes) OVER (ORDER BY r.id) - r.bytes AS before,\n"
    "             count(*) OVER () AS fetched\n"
    "      FROM (SELECT p.*, s.html, d.size,\n"
    "                   coalesce(octet_length(p.name), 0) +\n"
    "                   coalesce(octet_length(p.description), 0) +\n"
    "                   coalesce(octet_length(s.html), 0) AS bytes\n"
    "            FROM (SELECT * FROM problems WHERE id > ?::bigint ORDER BY id LIMIT ?) p\n"
    "            LEFT JOIN problem_statements s ON s.problem_id = p.id\n"
    "            LEFT JOIN problem_test_data d ON d.problem_id = p.id) r) w\n"
    "WHERE w.before < ? ORDER BY w.id";

}  // namespace

errors::Result<models::ProblemPage> ProblemStorage::ListProblems(
    const Context& ctx, const models::ProblemPageQuery& query) {
  if (missingTables_) return {{}, missingTables_};
  const std::int64_t fetch = static_cast<std::int64_t>(query.Limit) + 1;
  auto rows = db_->Query(ctx, query.WithDetails ? kListFull : kListBasic, query.AfterId, fetch,
                         query.ByteBudget);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  models::ProblemPage page;
  const int count = rows.value.RowCount();
  page.Problems.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, query.Limit)));
  std::int64_t fetched = 0;
  for (int row = 0; row < count; ++row) {
    if (row == 0) {
      auto v = pg::ParseInt64(rows.value.Value(0, 7).value_or(""));
      if (v.err) return {{}, handlePgErr(v.err)};
      fetched = v.value;
    }
    if (row == query.Limit) break;
    auto problem = ScanProblem(rows.value, row);
    if (problem.err) return {{}, handlePgErr(problem.err)};
    models::ListedProblem listed{std::move(problem.value), std::nullopt};
    if (query.WithDetails) {
      auto details = ScanDetails(rows.value, row, 8);
      if (details.err) return {{}, handlePgErr(details.err)};
      listed.Details = std::move(details.value);
    }
    page.Problems.push_back(std::move(listed));
  }
  page.More = fetched > static_cast<std::int64_t>(page.Problems.size());
  return {std::move(page), nullptr};
}

}  // namespace tester::storage
