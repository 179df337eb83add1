// bench-ref-download: the least work a ReadProblemTests download can cost. It answers every
// call with the same --size bytes, held in memory, in messages of --chunk-size bytes, on
// gRPC's sync server streaming (each Write waits for the flow-control window): raw gRPC
// server streaming of the same bytes that the service reads from its database, so that
// the service's download throughput can be set against it.
//
//   bench-ref-download [--listen HOST:PORT] [--size 64MiB] [--chunk-size 1MiB]
//
// At SIGINT/SIGTERM it prints "peak_rss_kib K" (VmHWM).
#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <string>

#include "bench/common/bench_common.h"
#include "bench/ref/ref_server.h"
#include "proto/problem/v1/problem.grpc.pb.h"

namespace {

class DownloadService final : public problem::v1::ProblemService::Service {
 public:
  DownloadService(std::uint64_t size, std::uint64_t chunkSize) : chunkSize_(chunkSize) {
    data_.resize(size);
    for (std::size_t i = 0; i < data_.size(); ++i) {
      data_[i] = static_cast<char>(i % 64 == 63 ? '\n' : 'a' + i % 26);
    }
  }

  grpc::Status ReadProblemTests(
      grpc::ServerContext*, const problem::v1::ReadProblemTestsRequest*,
      grpc::ServerWriter<problem::v1::ReadProblemTestsResponse>* writer) override {
    problem::v1::ReadProblemTestsResponse message;
    for (std::size_t at = 0; at < data_.size(); at += chunkSize_) {
      message.set_chunk(data_.data() + at, std::min<std::size_t>(chunkSize_, data_.size() - at));
      if (!writer->Write(message)) return {grpc::StatusCode::CANCELLED, "the client went away"};
    }
    return grpc::Status::OK;
  }

 private:
  const std::size_t chunkSize_;
  std::string data_;
};

void Usage() {
  std::cerr << "usage: bench-ref-download [--listen HOST:PORT] [--size B] [--chunk-size B]\n"
               "  --listen HOST:PORT  address to serve on (default 127.0.0.1:0)\n"
               "  --size B            bytes of every download (default 64MiB)\n"
               "  --chunk-size B      bytes per message (default 1MiB, below 4MiB)\n";
}

}  // namespace

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  tester::bench::BlockStopSignals();
  std::string listen = "127.0.0.1:0";
  std::uint64_t size = 64 << 20, chunkSize = 1 << 20;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--listen") {
      listen = argv[++i];
      continue;
    }
    if (i + 1 < argc && (arg == "--size" || arg == "--chunk-size")) {
      const auto parsed = tester::bench::ParseSize(argv[++i]);
      if (!parsed || (arg == "--chunk-size" && (*parsed == 0 || *parsed > (4 << 20) - 64))) {
        Usage();
        return 2;
      }
      (arg == "--size" ? size : chunkSize) = *parsed;
      continue;
    }
    Usage();
    return arg == "--help" ? 0 : 2;
  }
  DownloadService service(size, chunkSize);
  grpc::ServerBuilder builder;
  builder.RegisterService(&service);
  return tester::bench::ServeUntilSignal(builder, listen, [] {
    std::cout << "peak_rss_kib " << tester::bench::ProcStatusKiB("VmHWM").value_or(-1) << std::endl;
  });
}
