#include "bench/ref/ref_server.h"

#include <chrono>
#include <iostream>

#include "bench/common/bench_common.h"

namespace tester::bench {

int ServeUntilSignal(grpc::ServerBuilder& builder, const std::string& listen,
                     const std::function<void()>& atExit) {
  if (!IsLoopbackAddress(listen)) {
    std::cerr << "refusing to listen on non-loopback address " << listen << "\n";
    return 1;
  }
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "cannot listen on " << listen << "\n";
    return 1;
  }
  PrintListening(listen, port);
  WaitForStopSignal();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  if (atExit) atExit();
  return 0;
}

}  // namespace tester::bench
