#include "internal/storage/problem.h"

#include <string_view>

#include "internal/storage/errhandling.h"

namespace tester::storage {
namespace {

constexpr std::string_view kFindTables =
    "SELECT string_agg(t.name, ', ' ORDER BY t.n) FROM unnest(ARRAY['problem_statements', "
    "'problem_test_data', 'problem_test_chunks']) WITH ORDINALITY AS t(name, n) "
    "WHERE to_regclass(t.name) IS NULL";
// Creations take the ids of their problems one after another, each holding this lock from
// its problem's insert to its commit, so that problems become visible in id order: a page
// of the list that shows id N+1 shows every N that will ever be, and following the tokens
// misses none. The hold is short: a creation's test data were stored before.
constexpr std::string_view kTakeIdInOrder = "SELECT pg_advisory_xact_lock(7310012734511394817)";
constexpr std::string_view kInsertProblem =
    "INSERT INTO problems (name, description, time_limit, memory_limit)\n"
    "VALUES (?, ?, ?, ?)\n"
    "RETURNING id";
constexpr std::string_view kInsertTestGroup =
    "INSERT INTO testgroups (problem_id, testing_strategy)\n"
    "VALUES (?, ?)\n"
    "RETURNING id";
// A group's tests, all in one statement.
constexpr std::string_view kInsertTests =
    "INSERT INTO tests (testgroup_id)\n"
    "SELECT ?::integer FROM generate_series(1, ?::integer)";
constexpr std::string_view kInsertStatement =
    "INSERT INTO problem_statements (problem_id, html) VALUES (?, ?)";
constexpr std::string_view kDurableCommit =
    "SELECT set_config('synchronous_commit', 'on', true)\n"
    "WHERE current_setting('synchronous_commit') = 'off'";
constexpr std::string_view kReadProblem = "SELECT * from problems WHERE id=? LIMIT 1";
constexpr std::string_view kUpdateProblem =
    "UPDATE problems SET name=?,description=?,time_limit=?,memory_limit=? WHERE id=?";
constexpr std::string_view kDeleteProblem = "DELETE FROM problems WHERE id=?";

const pg::RowMapper<models::Problem>& ProblemColumns() {
  using models::Problem;
  static const auto mapper = pg::RowMapper<Problem>()
                                 .Int32("id", &Problem::Id)
                                 .Text("name", &Problem::Name)
                                 .Text("description", &Problem::Description)
                                 .Int32("time_limit", &Problem::TimeLimit)
                                 .Int32("memory_limit", &Problem::MemoryLimit)
                                 .Timestamp("created_at", &Problem::CreatedAt)
                                 .Timestamp("updated_at", &Problem::UpdatedAt);
  return mapper;
}

// Runs an insert that returns id and reads that id.
template <class... A>
errors::Result<std::int32_t> InsertReturningId(const Context& ctx, pg::Queryer& q,
                                               std::string_view sql, const A&... args) {
  auto rows = q.QueryRow(ctx, sql, args...);
  if (rows.err) return {0, rows.err};
  const auto text = rows.value.Value(0, 0);
  if (!text) return {0, errors::New("pg: insert returned a NULL id")};
  return pg::ParseInt32(*text);
}

}  // namespace

void LogIfCommitUnknown(const logging::Logger* log, std::int32_t id, const errors::Err& err) {
  if (log == nullptr || !errors::Is(err, pg::ErrCommitUnknown)) return;
  log->Error("commit outcome unknown", logging::String("problem_id", std::to_string(id)),
             logging::String("error", err.Text()));
}

errors::Result<std::int32_t> InsertProblemRows(const Context& ctx, pg::Queryer& tx,
                                               const models::Problem& problem,
                                               const std::vector<models::TestGroupData>& groups) {
  if (auto locked = tx.Query(ctx, kTakeIdInOrder); locked.err) return {0, locked.err};
  auto id = InsertReturningId(ctx, tx, kInsertProblem, problem.Name, problem.Description,
                              problem.TimeLimit, problem.MemoryLimit);
  if (id.err) return id;
  if (errors::Err err = InsertGroupRows(ctx, tx, id.value, groups)) return {0, err};
  return id;
}

errors::Err InsertGroupRows(const Context& ctx, pg::Queryer& tx, std::int32_t problemId,
                            const std::vector<models::TestGroupData>& groups) {
  for (const models::TestGroupData& group : groups) {
    auto groupId = InsertReturningId(ctx, tx, kInsertTestGroup, problemId, group.Ts.value());
    if (groupId.err) return groupId.err;
    if (group.TestAmount <= 0) continue;
    auto tests = tx.Exec(ctx, kInsertTests, groupId.value, group.TestAmount);
    if (tests.err) return tests.err;
    if (tests.value != group.TestAmount) {
      return errors::New("pg: " + std::to_string(tests.value) + " tests were stored instead of " +
                         std::to_string(group.TestAmount));
    }
  }
  return nullptr;
}

errors::Err InsertStatementRow(const Context& ctx, pg::Queryer& tx, std::int32_t problemId,
                               std::string_view html) {
  return tx.Exec(ctx, kInsertStatement, problemId, html).err;
}

errors::Err MakeCommitDurable(const Context& ctx, pg::Queryer& tx) {
  return tx.Exec(ctx, kDurableCommit).err;
}

ProblemStorage::ProblemStorage(std::shared_ptr<pg::Pool> db, const logging::Logger* log,
                               int downloadConnections)
    : db_(std::move(db)),
      log_(log),
      downloads_(downloadConnections),
      missingTables_(errors::StorageError(nullptr, errors::ErrConflict,
                                          "the judge's tables were not looked for")) {}

errors::Result<std::int32_t> ProblemStorage::CreateProblem(
    const Context& ctx, const models::Problem& problem,
    const std::vector<models::TestGroupData>& groups) {
  auto tx = db_->Begin();
  if (tx.err) return {0, handlePgErr(tx.err)};

  auto id = InsertProblemRows(tx.value->Bounded(ctx), *tx.value, problem, groups);
  if (id.err) {
    // The statement's error, joined with the rollback's if that failed too.
    errors::Err rollbackErr = tx.value->Rollback();
    return {0, handlePgErr(errors::Join({id.err, rollbackErr}))};
  }
  if (auto err = tx.value->Commit()) {
    LogIfCommitUnknown(log_, id.value, err);
    return {0, handlePgErr(err)};
  }
  return {id.value, nullptr};
}

errors::Result<models::Problem> ProblemStorage::ReadProblemById(const Context& ctx,
                                                                std::int32_t id) {
  auto rows = db_->QueryRow(ctx, kReadProblem, id);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  auto problem = ProblemColumns().Scan(rows.value);
  if (problem.err) return {{}, handlePgErr(problem.err)};
  return problem;
}

errors::Err ProblemStorage::UpdateProblem(const Context& ctx, const models::Problem& problem) {
  auto r = db_->Exec(ctx, kUpdateProblem, problem.Name, problem.Description, problem.TimeLimit,
                     problem.MemoryLimit, problem.Id);
  return r.err ? handlePgErr(r.err) : nullptr;
}

errors::Err ProblemStorage::DeleteProblem(const Context& ctx, std::int32_t id) {
  auto r = db_->Exec(ctx, kDeleteProblem, id);
  return r.err ? handlePgErr(r.err) : nullptr;
}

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

std::unique_ptr<ProblemStorage> NewProblemStorage(std::shared_ptr<pg::Pool> pool,
                                                  const logging::Logger* log,
                                                  int downloadConnections) {
  return std::make_unique<ProblemStorage>(std::move(pool), log, downloadConnections);
}

}  // namespace tester::storage
