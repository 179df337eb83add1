// The frame shared by the reference servers: flags common to all of them, building and
// starting the sync gRPC server, the "listening on HOST:PORT" line, and serving until
// SIGINT or SIGTERM.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <string>

namespace tester::bench {

// Builds the server on builder (services already registered, options already set), binds
// listen ("HOST:PORT", port 0 picks one), prints the listening line, serves until a stop
// signal, then shuts down and runs atExit. Exit status for main: 0 after a signal, 1 when
// the address cannot be bound. Call BlockStopSignals first in main.
int ServeUntilSignal(grpc::ServerBuilder& builder, const std::string& listen,
                     const std::function<void()>& atExit = {});

}  // namespace tester::bench
