// What the service layer needs of problem storage.
//
// Implementations are safe for concurrent use. Every failure is a storage-layer error.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"

namespace tester::services {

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
};

}  // namespace tester::services
