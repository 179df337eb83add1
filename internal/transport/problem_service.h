// What the transport needs of the problem service. Safe for concurrent use.
#pragma once

#include <cstdint>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"

namespace tester::transport {

class ProblemService {
 public:
  virtual ~ProblemService() = default;

  virtual errors::Err CanCreateProblem(const Context& ctx) = 0;
  virtual errors::Result<std::int32_t> CreateProblem(const Context& ctx,
                                                     const models::Problem& problem) = 0;
  virtual errors::Err DeleteProblem(const Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<models::Problem> ReadProblemById(const Context& ctx, std::int32_t id) = 0;
  virtual errors::Err UpdateProblem(const Context& ctx, const models::Problem& problem) = 0;
};

}  // namespace tester::transport
