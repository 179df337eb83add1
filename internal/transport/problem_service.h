// What the transport needs of the problem service. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"
#include "internal/models/problem_details.h"
#include "internal/models/problem_page.h"

namespace tester::transport {

// A problem's stored test data, read in pieces of at most models::kTestDataChunkBytes, one
// at a time, as the download sends them.
class TestDataReader {
 public:
  virtual ~TestDataReader() = default;
  // The next piece; std::nullopt once all the bytes have been given. A failure (also when
  // the problem was deleted in the middle) ends the reading.
  virtual errors::Result<std::optional<std::string>> Next(const Context& ctx) = 0;
  // A piece given back once it was sent: a reader may fill the next one into its memory.
  virtual void Recycle(std::string /*spent*/) {}
};

// One creation call's test data, kept as they arrive, and its end.
class ProblemCreation {
 public:
  virtual ~ProblemCreation() = default;
  virtual errors::Err Append(const Context& ctx, std::string_view bytes) = 0;
  // Creates the problem with its groups and the test data appended; nothing of the creation
  // is kept when it fails, or when the creation is dropped without it.
  virtual errors::Result<std::int32_t> Finish(const Context& ctx, const models::Problem& problem,
                                              const std::vector<models::TestGroupData>& groups) = 0;
};

class ProblemService {
 public:
  virtual ~ProblemService() = default;

  virtual errors::Err CanCreateProblem(const Context& ctx) = 0;
  virtual errors::Result<std::int32_t> CreateProblem(const Context& ctx,
                                                     const models::Problem& problem) = 0;
  virtual errors::Err DeleteProblem(const Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<models::Problem> ReadProblemById(const Context& ctx, std::int32_t id) = 0;
  virtual errors::Err UpdateProblem(const Context& ctx, const models::Problem& problem) = 0;

  // The validation error when the fields or groups of a new problem cannot be stored.
  virtual errors::Err CheckNewProblem(const models::Problem& problem,
                                      const std::vector<models::TestGroupData>& groups) = 0;
  virtual errors::Result<std::unique_ptr<ProblemCreation>> BeginCreation(const Context& ctx) = 0;
  virtual errors::Result<std::pair<models::Problem, models::ProblemDetails>> ReadFullProblemById(
      const Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<models::ProblemPage> ListProblems(
      const Context& ctx, const models::ProblemPageQuery& query) = 0;
  virtual errors::Result<std::unique_ptr<TestDataReader>> ReadProblemTests(const Context& ctx,
                                                                           std::int32_t id) = 0;
  // Starts the read of problem id (with its details when full) through spawn (which runs
  // it on a thread of the server's, or answers false) before its caller is known, and gives
  // the context for the ReadProblemById or ReadFullProblemById that follows: once the
  // caller may read, that read waits for this one and answers as it would have itself.
  // No right is checked here and nothing of it reaches a caller who may not read; a caller
  // who may not does not wait for it. By default starts nothing.
  using Spawn = std::function<bool(std::function<void()>)>;
  virtual Context PrefetchProblem(const Context& ctx, std::int32_t /*id*/, bool /*full*/,
                                  const Spawn& /*spawn*/) {
    return ctx;
  }
  // The same for the page of ListProblems that query asks for.
  virtual Context PrefetchPage(const Context& ctx, const models::ProblemPageQuery& /*query*/,
                               const Spawn& /*spawn*/) {
    return ctx;
  }
  // The kept statement HTML of the problem (empty when none was kept).
  virtual errors::Result<std::string> ReadProblemStatement(const Context& ctx, std::int32_t id) = 0;
};

}  // namespace tester::transport
