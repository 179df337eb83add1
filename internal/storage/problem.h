// Problems, their test groups and tests in PostgreSQL (tables problems, testgroups, tests).
//
// Thread-safe: holds only the shared pool. Every failure is a storage-layer error made by
// handlePgErr (errhandling.h).
#pragma once

#include <memory>

#include "internal/services/problem_storage.h"
#include "internal/storage/pg/pool.h"

namespace tester::storage {

class ProblemStorage final : public services::ProblemStorage {
 public:
  explicit ProblemStorage(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}

  // One transaction: the problem, then each group followed by its tests, every row's id
  // taken from its own insert. Any failed statement rolls everything back.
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
};

std::unique_ptr<ProblemStorage> NewProblemStorage(std::shared_ptr<pg::Pool> pool);

}  // namespace tester::storage
