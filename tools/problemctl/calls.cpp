#include "tools/problemctl/calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/lib/rpc/client_channel.h"
#include "tools/problemctl/format.h"

namespace tester::problemctl {

using errors::Err;
using errors::Result;
using fd::unique_fd;
using problem::v1::ProblemService;

Err systemError(const std::string& path, int code) {
  return errors::New(path + ": " + std::generic_category().message(code));
}

Result<OpenFile> openForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, systemError(path, errno)};
  OpenFile opened{unique_fd(fd)};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {{}, systemError(path, errno)};
  if (S_ISDIR(info.st_mode)) return {{}, systemError(path, EISDIR)};
  if (S_ISREG(info.st_mode)) opened.size = info.st_size;
  return {std::move(opened), nullptr};
}

Result<std::size_t> readFull(int fd, const std::string& path, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {0, systemError(path, errno)};
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return {done, nullptr};
}

void prepare(grpc::ClientContext& context, const Options& options) {
  context.set_deadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(options.timeout));
  if (!options.token.empty()) context.AddMetadata("token", options.token);
}

// Replies in the full view carry a statement and its HTML, which together may pass gRPC's
// default 4 MiB; this bounds what a broken server can make us hold.
constexpr int kMaxReplySize = 64 << 20;

std::unique_ptr<ProblemService::Stub> newStub(const Options& options) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReplySize);
  // The policy was checked with the arguments.
  return ProblemService::NewStub(rpc::NewClientChannel(options.address, options.lb, args).value);
}

int failed(std::ostream& err, std::string_view text) {
  err << "problemctl: " << text << '\n';
  return kExitFailed;
}

int callFailed(std::ostream& err, const grpc::Status& status) {
  return failed(err, FormatStatus(status));
}

}  // namespace tester::problemctl
