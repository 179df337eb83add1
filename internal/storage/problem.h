// Problems, their test groups and tests in PostgreSQL (tables problems, testgroups, tests).
//
// Thread-safe: holds only the shared pool. Every failure is a storage-layer error made by
// handlePgErr (errhandling.h).
#pragma once

#include <memory>

#include "internal/lib/logging/logging.h"
#include "internal/services/problem_storage.h"
#include "internal/storage/pg/pool.h"

namespace tester::storage {

class ProblemStorage final : public services::ProblemStorage {
 public:
  // log, if given, outlives the storage and hears of every creation whose COMMIT outcome is
  // unknown (an error entry "commit outcome unknown" with the fields "problem_id" and
  // "error"): the one failed creation whose row may exist.
  explicit ProblemStorage(std::shared_ptr<pg::Pool> db, const logging::Logger* log = nullptr)
      : db_(std::move(db)), log_(log) {}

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

 private:
  std::shared_ptr<pg::Pool> db_;
  const logging::Logger* log_;
};

std::unique_ptr<ProblemStorage> NewProblemStorage(std::shared_ptr<pg::Pool> pool,
                                                  const logging::Logger* log = nullptr);

}  // namespace tester::storage
