// Problems, their test groups and tests in PostgreSQL (tables problems, testgroups, tests),
// and what a judge needs beyond them: the test data of each problem (problem_test_data and
// its pieces in problem_test_chunks) and the statement's HTML (problem_statements).
//
// Those three tables may be missing from a database that holds the original schema only:
// FindTables, run once at start-up, finds out; until it has found them all, the operations
// that need them fail with MissingTables() and creations keep to the original tables.
//
// Thread-safe: holds only the shared pool. Every failure is a storage-layer error made by
// handlePgErr (errhandling.h).
#pragma once

#include <memory>

#include "internal/lib/logging/logging.h"
#include "internal/services/problem_storage.h"
#include "internal/storage/pg/pool.h"
#include "internal/storage/pg/share.h"

namespace tester::storage {

class ProblemStorage final : public services::ProblemStorage {
 public:
  // log, if given, outlives the storage and hears of every creation whose COMMIT outcome is
  // unknown (an error entry "commit outcome unknown" with the fields "problem_id" and
  // "error"): the one failed creation whose row may exist.
  // downloadConnections bounds the connections that the reading of test data takes at once,
  // over every download (0: no bound), so that downloads leave the rest of the pool to the
  // other calls.
  explicit ProblemStorage(std::shared_ptr<pg::Pool> db, const logging::Logger* log = nullptr,
                          int downloadConnections = kDefaultDownloadConnections);
  static constexpr int kDefaultDownloadConnections = 16;

  // One transaction: the problem, then each group followed by its tests, every row's id
  // taken from its own insert. Any failed statement rolls everything back. A COMMIT whose
  // answer never came fails the creation like any other failure.
  errors::Result<std::int32_t> CreateProblem(
      const Context& ctx, const models::Problem& problem,
      const std::vector<models::TestGroupData>& groups) override;
  errors::Result<models::Problem> ReadProblemById(const Context& ctx, std::int32_t id) override;
  // Absent fields overwrite their columns with NULL; a missing id changes nothing.
  errors::Err UpdateProblem(const Context& ctx, const models::Problem& problem) override;
  // A missing id is no error.
  errors::Err DeleteProblem(const Context& ctx, std::int32_t id) override;

  // Asks the database which of the judge's tables exist. An error only when the question
  // cannot be asked.
  errors::Err FindTables(const Context& ctx);

  errors::Err MissingTables() const override { return missingTables_; }
  // A draft that begins a transaction of its own with its first bytes and holds it until it
  // commits or is dropped: test data of a creation that fails, or of a process that dies,
  // are never committed.
  errors::Result<std::unique_ptr<services::ProblemDraft>> BeginProblem(const Context& ctx) override;
  errors::Err UpdateProblem(const Context& ctx, const models::Problem& problem,
                            std::string_view statementHtml) override;
  // One statement: a concurrent update or deletion shows wholly or not at all.
  errors::Result<std::pair<models::Problem, models::ProblemDetails>> ReadFullProblem(
      const Context& ctx, std::int32_t id) override;
  errors::Result<std::string> ReadStatementHtml(const Context& ctx, std::int32_t id) override;
  errors::Result<models::ProblemPage> ListProblems(const Context& ctx,
                                                   const models::ProblemPageQuery& query) override;
  errors::Result<std::unique_ptr<transport::TestDataReader>> ReadTestData(const Context& ctx,
                                                                          std::int32_t id) override;
  // The downloads' share of the pool, for other readers of stored bytes.
  pg::Share& Downloads() { return downloads_; }

 private:
  std::shared_ptr<pg::Pool> db_;
  const logging::Logger* log_;
  pg::Share downloads_;
  // Written once by FindTables at start-up, before any call is served.
  errors::Err missingTables_;
};

// The statements of a creation on an open transaction: the problem, then each group followed
// by its tests (one statement for all the tests of a group). From the problem's insert to
// the transaction's end no other creation takes an id, so that ids become visible in order.
// Gives the problem's id; a failure leaves the transaction to the caller.
errors::Result<std::int32_t> InsertProblemRows(const Context& ctx, pg::Queryer& tx,
                                               const models::Problem& problem,
                                               const std::vector<models::TestGroupData>& groups);

// The groups of problem problemId, each followed by its tests, on an open transaction; a
// failure leaves the transaction to the caller.
errors::Err InsertGroupRows(const Context& ctx, pg::Queryer& tx, std::int32_t problemId,
                            const std::vector<models::TestGroupData>& groups);

// Keeps html as the statement HTML of problem problemId (which has none yet), on an open
// transaction.
errors::Err InsertStatementRow(const Context& ctx, pg::Queryer& tx, std::int32_t problemId,
                               std::string_view html);

// Makes the open transaction's commit wait for its log to reach disk even where the server
// commits asynchronously (every other setting waits for the local flush already), so that
// what the client is told was stored survives a crash of the database server.
errors::Err MakeCommitDurable(const Context& ctx, pg::Queryer& tx);

// Writes the error entry "commit outcome unknown" (fields "problem_id" and "error") when err
// says that a COMMIT was sent but never answered, so the problem with that id may exist.
void LogIfCommitUnknown(const logging::Logger* log, std::int32_t id, const errors::Err& err);

std::unique_ptr<ProblemStorage> NewProblemStorage(
    std::shared_ptr<pg::Pool> pool, const logging::Logger* log = nullptr,
    int downloadConnections = ProblemStorage::kDefaultDownloadConnections);

}  // namespace tester::storage
