// The streams of answers: ReadProblemTests (a problem's stored test data) and
// ReadProblemStatement (its statement HTML), in pieces of at most 1 MiB.
#include "internal/transport/server.h"

namespace tester::transport {

errors::Err TesterServer::ReadProblemTests(
    const problem::v1::ReadProblemTestsRequest& request,
    problem::v1::ProblemService_ReadProblemTestsServer& stream) {
  const Context& ctx = stream.Context();
  auto [reader, err] = problemService_.ReadProblemTests(ctx, request.id());
  if (err) return err;
  problem::v1::ReadProblemTestsResponse message;
  for (;;) {
    // One piece at a time: the next is read only once the transport has taken the last.
    auto [piece, readErr] = reader->Next(ctx);
    if (readErr) return readErr;
    if (!piece) return nullptr;
    message.set_chunk(std::move(*piece));
    if (errors::Err sendErr = stream.Send(message)) return sendErr;
  }
}

errors::Err TesterServer::ReadProblemStatement(
    const problem::v1::ReadProblemStatementRequest& request,
    problem::v1::ProblemService_ReadProblemStatementServer& stream) {
  const Context& ctx = stream.Context();
  auto [html, err] = problemService_.ReadProblemStatement(ctx, request.id());
  if (err) return err;
  problem::v1::ReadProblemStatementResponse message;
  for (std::size_t at = 0; at < html.size(); at += models::kTestDataChunkBytes) {
    message.set_chunk(html.substr(at, models::kTestDataChunkBytes));
    if (errors::Err sendErr = stream.Send(message)) return sendErr;
  }
  return nullptr;
}

}  // namespace tester::transport
