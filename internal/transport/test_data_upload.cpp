// CreateProblem: the creation stream, which copies its test data into "out.txt" and has the
// problem service keep them with the new problem.
#include <algorithm>
#include <system_error>
#include <thread>

#include "internal/lib/rpc/status_error.h"
#include "internal/transport/chunk_queue.h"
#include "internal/transport/server.h"
#include "internal/transport/test_data_file.h"

namespace tester::transport {

using problem::v1::CreateProblemRequest;

namespace {

// Receives test chunks and hands them to the writer until the stream ends, fails, carries
// something other than a chunk, or the writer gives up. Never receives after a failure. A
// failed receive that is not the end of the stream goes to failed: the call fails with it.
void readChunks(const Context& ctx, problem::v1::ProblemService_CreateProblemServer& stream,
                ChunkQueue& queue, errors::Err& failed) {
  while (!ctx.Done()) {
    auto [msg, err] = stream.Recv();
    if (err) {
      // A message that cannot be decoded leaves the call running: it must not pass for the
      // end of the stream. A cancellation has ended the call already.
      if (!errors::Is(err, rpc::ErrEOF) &&
          rpc::ToStatus(err).error_code() != grpc::StatusCode::CANCELLED && !ctx.Done()) {
        failed = err;
      }
      break;
    }
    if (msg->msg_case() != CreateProblemRequest::kTest) break;
    if (!queue.Send(std::move(*msg->mutable_test()->mutable_chunk()))) break;
  }
  queue.Close();
}

// Bytes that wait in the test data file before the creation starts keeping them: a client
// that sends slowly holds nothing of the database (the creation takes a connection only once
// it keeps something), while a fast one is kept as it arrives from then on.
constexpr std::int64_t kKeepAfterBytes = 4 << 20;

// Copies every chunk into the test data file until the queue closes, and hands what was
// written to the creation, which keeps it too: from the file, once kKeepAfterBytes wait
// there or the stream has ended, and from then on as it comes. The first failure to keep
// goes to keepErr; the file is written on regardless.
errors::Err writeChunks(const Context& ctx, ChunkQueue& queue, ProblemCreation& creation,
                        errors::Err& keepErr) {
  TestDataFile file;
  if (errors::Err err = file.Open()) return err;
  std::int64_t kept = 0;
  auto keep = [&](bool ended) {
    if (kept == 0 && !ended && file.Size() < kKeepAfterBytes) return;
    while (!keepErr && kept < file.Size()) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(file.Size() - kept, models::kTestDataChunkBytes));
      auto [bytes, readErr] = file.ReadAt(kept, n);
      if (readErr || bytes.empty()) {
        keepErr = readErr ? readErr : errors::New("the test data file is shorter than written");
        return;
      }
      kept += static_cast<std::int64_t>(bytes.size());
      keepErr = creation.Append(ctx, bytes);
    }
  };
  while (std::optional<std::string> chunk = queue.Receive()) {
    if (errors::Err err = file.Append(*chunk)) {
      (void)file.Publish();  // keeps the chunks written before
      return err;
    }
    keep(false);
  }
  keep(true);
  return file.Publish();
}

}  // namespace

errors::Err TesterServer::CreateProblem(problem::v1::ProblemService_CreateProblemServer& stream) {
  const Context& ctx = stream.Context();
  if (errors::Err err = problemService_.CanCreateProblem(ctx)) return err;

  auto [first, recvErr] = stream.Recv();
  if (recvErr) return errors::TransportError(recvErr, errors::ErrBadInput, "can't receive problem");
  if (first->msg_case() != CreateProblemRequest::kProblem) {
    return errors::TransportError(nullptr, errors::ErrBadInput, "empty problem");
  }
  const auto& fields = first->problem();
  const models::Problem problem{
      .Id = std::nullopt,
      .Name = fields.name(),
      .Description = fields.description(),
      .TimeLimit = fields.time_limit(),
      .MemoryLimit = fields.memory_limit(),
      .CreatedAt = std::nullopt,
      .UpdatedAt = std::nullopt,
  };
  std::vector<models::TestGroupData> groups;
  groups.reserve(static_cast<std::size_t>(fields.test_groups_size()));
  for (const problem::v1::TestGroup& group : fields.test_groups()) {
    groups.push_back({models::TestingStrategy(group.testing_strategy()), group.test_amount()});
  }
  if (errors::Err err = problemService_.CheckNewProblem(problem, groups)) return err;
  auto [creation, beginErr] = problemService_.BeginCreation(ctx);
  if (beginErr) return beginErr;

  ChunkQueue queue;
  errors::Err chunkRecvErr;
  std::thread reader;
  try {
    reader = std::thread([&] { readChunks(ctx, stream, queue, chunkRecvErr); });
  } catch (const std::system_error&) {
    return rpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, "Server Threadpool Exhausted");
  }
  errors::Err keepErr;
  errors::Err writeErr = writeChunks(ctx, queue, *creation, keepErr);
  if (writeErr) {
    queue.Abandon();
    // A reader waiting on a stalled client would keep the call alive: give it a moment to
    // stop by itself, then end the call so that its receive returns.
    if (!queue.WaitClosed(std::chrono::milliseconds(200))) {
      if (grpc::ServerContextBase* serverContext = rpc::ServerContextOf(ctx))
        serverContext->TryCancel();
    }
  }
  reader.join();
  if (writeErr) return writeErr;
  if (chunkRecvErr) return chunkRecvErr;
  // A call that has ended fails in the creation below, as it would without kept test data.
  if (keepErr && !ctx.Done()) return keepErr;

  auto [id, createErr] = creation->Finish(ctx, problem, groups);
  if (createErr) return createErr;

  problem::v1::CreateProblemResponse response;
  response.set_id(id);
  if (errors::Err err = stream.SendAndClose(response)) {
    return errors::TransportError(err, errors::ErrBadInput, "can't send response");
  }
  return nullptr;
}

}  // namespace tester::transport
