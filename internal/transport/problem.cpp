// The unary calls of problem.v1.ProblemService on one problem: read, delete and update.
#include "internal/transport/problem_reply.h"
#include "internal/transport/server.h"

namespace tester::transport {

errors::Result<problem::v1::ReadProblemResponse> TesterServer::ReadProblem(
    const Context& ctx, const problem::v1::ReadProblemRequest& request) {
  auto [full, viewErr] = WantsDetails(request.view());
  if (viewErr) return {{}, viewErr};
  problem::v1::ReadProblemResponse response;
  if (full) {
    auto [stored, err] = problemService_.ReadFullProblemById(ctx, request.id());
    if (err) return {{}, err};
    FillProblem(std::move(stored.first), *response.mutable_problem());
    FillDetails(stored.second, *response.mutable_problem());
    return {std::move(response), nullptr};
  }
  auto [stored, err] = problemService_.ReadProblemById(ctx, request.id());
  if (err) return {{}, err};
  FillProblem(std::move(stored), *response.mutable_problem());
  return {std::move(response), nullptr};
}

errors::Result<google::protobuf::Empty> TesterServer::DeleteProblem(
    const Context& ctx, const problem::v1::DeleteProblemRequest& request) {
  if (errors::Err err = problemService_.DeleteProblem(ctx, request.id())) return {{}, err};
  return {google::protobuf::Empty(), nullptr};
}

errors::Result<google::protobuf::Empty> TesterServer::UpdateProblem(
    const Context& ctx, const problem::v1::UpdateProblemRequest& request) {
  const models::Problem problem{
      .Id = request.id(),
      .Name = request.name(),
      .Description = request.description(),
      .TimeLimit = request.time_limit(),
      .MemoryLimit = request.memory_limit(),
      .CreatedAt = std::nullopt,
      .UpdatedAt = std::nullopt,
  };
  if (errors::Err err = problemService_.UpdateProblem(ctx, problem)) return {{}, err};
  return {google::protobuf::Empty(), nullptr};
}

}  // namespace tester::transport
