// What problemctl's commands share: files read for upload, the channel and the calls'
// deadlines and token, and how a failure is reported.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/lib/errors/errors.h"
#include "internal/lib/fd/unique_fd.h"
#include "proto/problem/v1/problem.grpc.pb.h"
#include "tools/problemctl/args.h"
#include "tools/problemctl/download_target.h"
#include "tools/problemctl/progress.h"
#include "tools/problemctl/problemctl.h"

namespace tester::problemctl {

// "path: <system's description of code>".
errors::Err systemError(const std::string& path, int code);

struct OpenFile {
  fd::unique_fd file;
  std::int64_t size = -1;  // -1 unless a regular file
};

// Opens path for reading; a directory is refused here rather than at the first read.
errors::Result<OpenFile> openForReading(const std::string& path);
// Reads until buffer is full or the file ends; a short count means the end was reached.
errors::Result<std::size_t> readFull(int fd, const std::string& path, char* buffer,
                                     std::size_t size);

// The call's deadline and token.
void prepare(grpc::ClientContext& context, const Options& options);
std::unique_ptr<problem::v1::ProblemService::Stub> newStub(const Options& options);

// "problemctl: text" on err; kExitFailed.
int failed(std::ostream& err, std::string_view text);
int callFailed(std::ostream& err, const grpc::Status& status);

// Sends the file in pieces of chunkSize through writer, each in message, whose chunk field
// is chunk (one buffer, read straight into), with the progress; then ends the stream, or
// leaves it to Finish to say why it ended. A file that cannot be read cancels the call and
// gives its exit status; otherwise kExitOk, and the caller calls Finish.
template <class Request>
int SendFile(grpc::ClientWriter<Request>& writer, grpc::ClientContext& context,
             const OpenFile& file, const std::string& path, std::size_t chunkSize,
             Request& message, std::string& chunk, Progress& progress, std::ostream& err,
             bool writable) {
  std::int64_t sent = 0;
  while (writable) {
    chunk.resize(chunkSize);
    errors::Result<std::size_t> got = readFull(file.file.get(), path, chunk.data(), chunkSize);
    if (got.err) {
      progress.Abort();
      context.TryCancel();
      (void)writer.Finish();
      return failed(err, got.err.Text());
    }
    if (got.value == 0) break;
    chunk.resize(got.value);
    writable = writer.Write(message);
    if (!writable) break;
    sent += static_cast<std::int64_t>(got.value);
    progress.Update(sent, Progress::Clock::now());
    if (got.value < chunkSize) break;  // end of file
  }
  if (writable) {
    // Done before WritesDone: what follows is the server's work, not the upload.
    progress.Done(sent, Progress::Clock::now());
    writer.WritesDone();
  } else {
    progress.Abort();  // the call has ended; Finish tells why
  }
  return kExitOk;
}

// Receives the stream's chunks into target, with the progress (aborted on a failure);
// onChunk, if given, sees each. kExitOk with the bytes in received, or the exit status of the
// failure, reported on err.
template <class Response>
int ReceiveInto(grpc::ClientReader<Response>& reader, grpc::ClientContext& context,
                DownloadTarget& target, Progress& progress, std::ostream& err,
                std::int64_t& received,
                const std::function<void(std::string_view)>& onChunk = nullptr) {
  Response message;
  while (reader.Read(&message)) {
    if (onChunk) onChunk(message.chunk());
    if (errors::Err written = target.Write(message.chunk())) {
      progress.Abort();
      context.TryCancel();
      (void)reader.Finish();
      return failed(err, written.Text());
    }
    received += static_cast<std::int64_t>(message.chunk().size());
    progress.Update(received, Progress::Clock::now());
  }
  const grpc::Status status = reader.Finish();
  if (!status.ok()) {
    progress.Abort();
    return callFailed(err, status);
  }
  return kExitOk;
}

}  // namespace tester::problemctl
