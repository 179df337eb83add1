// What problemctl's commands share: files read for upload, the channel and the calls'
// deadlines and token, and how a failure is reported.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/lib/errors/errors.h"
#include "internal/lib/fd/unique_fd.h"
#include "proto/problem/v1/problem.grpc.pb.h"
#include "tools/problemctl/args.h"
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

}  // namespace tester::problemctl
