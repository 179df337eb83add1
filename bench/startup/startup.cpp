// bench-startup: how long the service takes from its start to SERVING. Each run starts the
// command (in the current folder, with the current environment), asks
// grpc.health.v1.Health/Check on ADDRESS about once a millisecond until the answer is
// SERVING, prints the time from the fork to that answer, and ends the process (SIGTERM).
//
//   bench-startup --address HOST:PORT [--runs N] -- COMMAND [ARG...]
//
// Output: one line "run I ms T" per run, then "median_ms M min_ms A max_ms B".
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/bench_common.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

void Usage() {
  std::cerr << "usage: bench-startup --address HOST:PORT [--runs N] -- COMMAND [ARG...]\n";
}

// Milliseconds from the fork to the first SERVING answer; negative when the process ended
// first or 10 s passed.
double OneRun(const std::string& address, char** command) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execvp(command[0], command);
    _exit(127);
  }
  double ms = -1;
  for (;;) {
    // A fresh channel each time: a channel that failed to connect waits before retrying.
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    auto stub = grpc::health::v1::Health::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    grpc::health::v1::HealthCheckRequest request;
    grpc::health::v1::HealthCheckResponse response;
    if (stub->Check(&ctx, request, &response).ok() &&
        response.status() == grpc::health::v1::HealthCheckResponse::SERVING) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;
    if (Clock::now() - start > std::chrono::seconds(10)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string address;
  int runs = 10;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--address" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = static_cast<int>(tester::bench::ParseInt(argv[++i]).value_or(0));
    } else {
      Usage();
      return arg == "--help" ? 0 : 2;
    }
  }
  if (address.empty() || runs <= 0 || i >= argc) {
    Usage();
    return 2;
  }
  if (!tester::bench::IsLoopbackAddress(address)) {
    std::cerr << "bench-startup: refusing non-loopback address " << address << "\n";
    return 2;
  }
  std::vector<double> times;
  for (int run = 1; run <= runs; ++run) {
    const double ms = OneRun(address, argv + i);
    if (ms < 0) {
      std::cerr << "bench-startup: run " << run << " never answered SERVING\n";
      return 1;
    }
    std::printf("run %d ms %.1f\n", run, ms);
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("median_ms %.1f min_ms %.1f max_ms %.1f\n", times[times.size() / 2], times.front(),
              times.back());
  return 0;
}
