// The operations of ProblemStorage that a judge needs: drafts with test data, statements,
// details, pages of the list and the reading of test data.
#include <string>
#include <string_view>

#include "internal/storage/errhandling.h"
#include "internal/storage/problem.h"
#include "internal/storage/test_data.h"

namespace tester::storage {
namespace {

constexpr std::string_view kFindTables =
    "SELECT string_agg(t.name, ', ' ORDER BY t.n) FROM unnest(ARRAY['problem_statements', "
    "'problem_test_data', 'problem_test_chunks']) WITH ORDINALITY AS t(name, n) "
    "WHERE to_regclass(t.name) IS NULL";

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

// A page: at most Limit + 1 problems above AfterId, cut where the text of those before a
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

constexpr std::string_view kReadStatementHtml =
    "SELECT s.html FROM problems p\n"
    "LEFT JOIN problem_statements s ON s.problem_id = p.id\n"
    "WHERE p.id = ?";
constexpr std::string_view kFindTestData =
    "SELECT d.id, d.size FROM problems p\n"
    "LEFT JOIN problem_test_data d ON d.problem_id = p.id\n"
    "WHERE p.id = ?";

// "1:3,2:0" into groups.
errors::Result<std::vector<models::TestGroupData>> parseGroups(std::string_view text) {
  std::vector<models::TestGroupData> groups;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return {{}, errors::New("pg: bad group list")};
    auto ts = pg::ParseInt32(item.substr(0, colon));
    auto amount = pg::ParseInt32(item.substr(colon + 1));
    if (ts.err || amount.err) return {{}, errors::New("pg: bad group list")};
    groups.push_back({models::TestingStrategy(ts.value), amount.value});
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return {std::move(groups), nullptr};
}

// html, size, groups at columns col, col+1, col+2.
errors::Result<models::ProblemDetails> scanDetails(const pg::Rows& rows, int row, int col) {
  models::ProblemDetails details;
  if (auto html = rows.Value(row, col)) details.StatementHtml = std::string(*html);
  if (auto size = rows.Value(row, col + 1)) {
    auto v = pg::ParseInt64(*size);
    if (v.err) return {{}, v.err};
    details.TestDataSize = v.value;
  }
  if (auto groups = rows.Value(row, col + 2)) {
    auto v = parseGroups(*groups);
    if (v.err) return {{}, v.err};
    details.Groups = std::move(v.value);
  }
  return {std::move(details), nullptr};
}

// The seven columns of a problem, in table order, from column 0.
errors::Result<models::Problem> scanProblem(const pg::Rows& rows, int row) {
  models::Problem p;
  auto int32 = [&](int col, std::optional<std::int32_t>& field) -> errors::Err {
    auto text = rows.Value(row, col);
    if (!text) return nullptr;
    auto v = pg::ParseInt32(*text);
    if (!v.err) field = v.value;
    return v.err;
  };
  auto text = [&](int col, std::optional<std::string>& field) {
    if (auto v = rows.Value(row, col)) field = std::string(*v);
  };
  auto time = [&](int col, std::optional<models::Time>& field) -> errors::Err {
    auto t = rows.Value(row, col);
    if (!t) return nullptr;
    auto v = pg::ParseTimestamp(*t);
    if (!v.err) field = v.value;
    return v.err;
  };
  text(1, p.Name);
  text(2, p.Description);
  errors::Err err = errors::Join({int32(0, p.Id), int32(3, p.TimeLimit), int32(4, p.MemoryLimit),
                                  time(5, p.CreatedAt), time(6, p.UpdatedAt)});
  if (err) return {{}, err};
  return {std::move(p), nullptr};
}

}  // namespace

errors::Err ProblemStorage::FindTables(const Context& ctx) {
  auto rows = db_->QueryRow(ctx, kFindTables);
  if (rows.err) return handlePgErr(rows.err);
  if (auto missing = rows.value.Value(0, 0)) {
    missingTables_ =
        errors::StorageError(nullptr, errors::ErrConflict,
                             "the database lacks the table(s) " + std::string(*missing) +
                                 " that keep test data and statements: load deploy/schema.sql");
  } else {
    missingTables_ = nullptr;
  }
  return nullptr;
}

errors::Result<std::unique_ptr<services::ProblemDraft>> ProblemStorage::BeginProblem(
    const Context&) {
  if (missingTables_) return {nullptr, nullptr};
  return {NewProblemDraft(db_, log_), nullptr};
}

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
  auto problem = scanProblem(rows.value, 0);
  if (problem.err) return {{}, handlePgErr(problem.err)};
  auto details = scanDetails(rows.value, 0, 7);
  if (details.err) return {{}, handlePgErr(details.err)};
  return {{std::move(problem.value), std::move(details.value)}, nullptr};
}

errors::Result<std::string> ProblemStorage::ReadStatementHtml(const Context& ctx, std::int32_t id) {
  if (missingTables_) return {{}, missingTables_};
  auto rows = db_->QueryRow(ctx, kReadStatementHtml, id);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  return {std::string(rows.value.Value(0, 0).value_or("")), nullptr};
}

errors::Result<models::ProblemPage> ProblemStorage::ListProblems(
    const Context& ctx, const models::ProblemPageQuery& query) {
  if (missingTables_) return {{}, missingTables_};
  const std::int64_t fetch = static_cast<std::int64_t>(query.Limit) + 1;
  auto rows = db_->Query(ctx, query.WithDetails ? kListFull : kListBasic, query.AfterId, fetch,
                         query.ByteBudget);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  models::ProblemPage page;
  const int count = rows.value.RowCount();
  std::int64_t fetched = 0;
  for (int row = 0; row < count; ++row) {
    if (row == 0) {
      auto v = pg::ParseInt64(rows.value.Value(0, 7).value_or(""));
      if (v.err) return {{}, handlePgErr(v.err)};
      fetched = v.value;
    }
    if (row == query.Limit) break;
    auto problem = scanProblem(rows.value, row);
    if (problem.err) return {{}, handlePgErr(problem.err)};
    models::ListedProblem listed{std::move(problem.value), std::nullopt};
    if (query.WithDetails) {
      auto details = scanDetails(rows.value, row, 8);
      if (details.err) return {{}, handlePgErr(details.err)};
      listed.Details = std::move(details.value);
    }
    page.Problems.push_back(std::move(listed));
  }
  page.More = fetched > static_cast<std::int64_t>(page.Problems.size());
  return {std::move(page), nullptr};
}

errors::Result<std::unique_ptr<transport::TestDataReader>> ProblemStorage::ReadTestData(
    const Context& ctx, std::int32_t id) {
  if (missingTables_) return {nullptr, missingTables_};
  auto rows = db_->QueryRow(ctx, kFindTestData, id);
  if (rows.err) return {nullptr, handlePgErr(rows.err)};
  const auto dataId = rows.value.Value(0, 0);
  if (!dataId) {
    return {nullptr,
            errors::StorageError(nullptr, errors::ErrConflict,
                                 "problem " + std::to_string(id) + " has no stored test data")};
  }
  auto data = pg::ParseInt64(*dataId);
  auto size = pg::ParseInt64(rows.value.Value(0, 1).value_or(""));
  if (data.err || size.err) return {nullptr, handlePgErr(errors::Join({data.err, size.err}))};
  return {NewTestDataReader(db_, &downloads_, id, data.value, size.value), nullptr};
}

}  // namespace tester::storage
