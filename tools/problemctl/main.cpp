// problemctl: command-line client of the tester service's problem calls.
//
//   problemctl [--address HOST:PORT] [--token T] [--timeout D] COMMAND ...
//
// COMMAND is create, read, list, update, tests, delete, import, revisions, revision, activate,
// delete-revision, file or sync.
//
// Run "problemctl --help" for the commands and their flags.
#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/problemctl/problemctl.h"

int main(int argc, char** argv) {
  // A download's messages are a mebibyte each: kept in the heap once freed instead of mapped
  // and unmapped for each one (four downloads at a time contend for the process's memory map
  // otherwise: measured 5-12% off a fleet of syncs).
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Debian's abseil checks for deadlocks inside every lock that gRPC takes.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  tester::problemctl::Env env;
  for (const std::string_view name :
       {tester::problemctl::kAddressEnv, tester::problemctl::kTokenEnv}) {
    if (const char* value = std::getenv(std::string(name).c_str())) env.emplace(name, value);
  }
  // gRPC stays up until the process ends, which the kernel tears down faster than gRPC
  // joins its threads (more than a warm sync takes). The channel made here is never used:
  // it holds gRPC's event engine, whose teardown when the command's own channel closes
  // would wait for those threads too.
  grpc_init();
  const auto idle = grpc::CreateChannel("localhost:0", grpc::InsecureChannelCredentials());
  const int code =
      tester::problemctl::Run(args, env, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1);
  std::cout.flush();
  std::cerr.flush();
  std::_Exit(code);
}
