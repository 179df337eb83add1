// bench-ref-stream: the least work a CreateProblem upload can cost. It reads the stream
// (the problem first, then test chunks) and writes each chunk at its offset into one file
// with pwrite, then answers with a running id. This is raw gRPC streaming of the same bytes,
// with the HTTP/2 settings under test given as flags, so that the service's throughput and
// peak memory can be set against it.
//
// Peak memory: each finished call prints "call N bytes B seconds S peak_rss_kib K" with
// --report; the process prints "peak_rss_kib K" (VmHWM) when it stops on SIGINT/SIGTERM.
//
//   bench-ref-stream [--listen HOST:PORT] [--out FILE] [--bdp-probe on|off]
//                    [--arg NAME=INT]... [--report]
#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/bench_common.h"
#include "bench/ref/ref_server.h"
#include "proto/problem/v1/problem.grpc.pb.h"

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of data at offset; false with errno set on failure.
bool PwriteAll(int fd, const std::string& data, off_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

class StreamService final : public problem::v1::ProblemService::Service {
 public:
  StreamService(std::string out, bool report) : out_(std::move(out)), report_(report) {}

  grpc::Status CreateProblem(grpc::ServerContext*,
                             grpc::ServerReader<problem::v1::CreateProblemRequest>* reader,
                             problem::v1::CreateProblemResponse* response) override {
    const auto begin = std::chrono::steady_clock::now();
    problem::v1::CreateProblemRequest message;
    if (!reader->Read(&message) || !message.has_problem()) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "first message must carry the problem"};
    }
    FileDescriptor file(open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (file.get() < 0) return {grpc::StatusCode::INTERNAL, std::strerror(errno)};
    off_t offset = 0;
    while (reader->Read(&message)) {
      if (!message.has_test()) continue;
      if (!PwriteAll(file.get(), message.test().chunk(), offset)) {
        return {grpc::StatusCode::INTERNAL, std::strerror(errno)};
      }
      offset += static_cast<off_t>(message.test().chunk().size());
    }
    const int id = ++calls_;
    response->set_id(id);
    if (report_) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      std::cout << "call " << id << " bytes " << offset << " seconds " << seconds
                << " peak_rss_kib " << tester::bench::ProcStatusKiB("VmHWM").value_or(-1)
                << std::endl;
    }
    return grpc::Status::OK;
  }

 private:
  const std::string out_;
  const bool report_;
  std::atomic<int> calls_{0};
};

void Usage() {
  std::cerr << "usage: bench-ref-stream [--listen HOST:PORT] [--out FILE] [--bdp-probe on|off]\n"
               "                        [--arg NAME=INT]... [--report]\n"
               "  --listen HOST:PORT  address to serve on (default 127.0.0.1:0)\n"
               "  --out FILE          where the test data go (default ref-stream.out)\n"
               "  --bdp-probe on|off  HTTP/2 bandwidth-delay probing (default off)\n"
               "  --arg NAME=INT      any further integer channel argument of the server\n"
               "  --report            print a line with peak RSS after every call\n";
}

}  // namespace

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  tester::bench::BlockStopSignals();
  std::string listen = "127.0.0.1:0", out = "ref-stream.out";
  bool bdpProbe = false, report = false;
  std::vector<std::pair<std::string, int>> extra;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--report") {
      report = true;
      continue;
    }
    if (i + 1 < argc && (arg == "--listen" || arg == "--out")) {
      (arg == "--listen" ? listen : out) = argv[++i];
      continue;
    }
    if (i + 1 < argc && arg == "--bdp-probe") {
      const std::string value = argv[++i];
      if (value != "on" && value != "off") {
        Usage();
        return 2;
      }
      bdpProbe = value == "on";
      continue;
    }
    if (i + 1 < argc && arg == "--arg") {
      const std::string value = argv[++i];
      const size_t eq = value.find('=');
      const auto number =
          eq == std::string::npos ? std::nullopt : tester::bench::ParseInt(value.substr(eq + 1));
      if (!number || *number > INT32_MAX) {
        Usage();
        return 2;
      }
      extra.emplace_back(value.substr(0, eq), static_cast<int>(*number));
      continue;
    }
    Usage();
    return arg == "--help" ? 0 : 2;
  }

  StreamService service(out, report);
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, bdpProbe ? 1 : 0);
  for (const auto& [name, value] : extra) builder.AddChannelArgument(name, value);
  return tester::bench::ServeUntilSignal(builder, listen, [] {
    std::cout << "peak_rss_kib " << tester::bench::ProcStatusKiB("VmHWM").value_or(-1) << std::endl;
  });
}
