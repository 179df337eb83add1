// The limits the server sets on what callers may hold: threads, streams, connections and
// idle time. Each one is settable (see the settings table of docs/operations.md); the defaults
// leave every specified behaviour as it is for callers that stay within them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tester::transport {

struct ServerLimits {
  using Duration = std::chrono::milliseconds;

  // Threads calls may run on; a call that finds none free is refused at once with
  // RESOURCE_EXHAUSTED instead of waiting. 0: no bound. It bounds twice: the threads of
  // gRPC's synchronous server (the streams) and the workers of the unary calls, which
  // start on gRPC's callback threads and move to a worker only once a few run there.
  int maxThreads = 256;
  // A unary call asks the session service for its caller before it takes a thread, and
  // holds none while it waits. At most kLookupsPerThread x maxThreads such lookups wait at
  // once (for a slow session service); a call beyond them makes its lookup on its thread,
  // within maxThreads, as streams do. No bound when maxThreads is 0.
  static constexpr int kLookupsPerThread = 16;
  // Creation streams of the problem service that may run at once; more are refused with
  // RESOURCE_EXHAUSTED, so that stalled streams cannot take every thread from the unary
  // calls. 0: no bound.
  int maxStreamCalls = 64;
  // Downloads (ReadProblemTests, ReadProblemStatement) that may run at once, on a budget of
  // their own so that neither kind of stream can starve the other. 0: no bound.
  int maxDownloadCalls = 64;
  // A streaming call without a deadline that waits this long for its next message ends
  // with DEADLINE_EXCEEDED. Calls with a deadline are bounded by it alone. 0: off.
  Duration streamIdleTimeout = std::chrono::seconds(60);
  // A streaming call whose answer waits this long for the client to take it (a client that
  // keeps its connection alive but reads nothing) ends with DEADLINE_EXCEEDED, deadline or
  // not, and lets go of its slot and its database connections. 0: off.
  Duration streamSendTimeout = std::chrono::seconds(60);
  // A connection without calls for this long is closed (HTTP/2 GOAWAY). 0: off.
  Duration connectionIdleTimeout = std::chrono::minutes(2);
  // The server pings a connection after this long without traffic and closes it when the
  // ping is not answered within keepaliveTimeout. 0: no pings.
  Duration keepaliveTime = std::chrono::minutes(1);
  Duration keepaliveTimeout = std::chrono::seconds(20);
  // Open client connections; one past it is refused at accept (a GOAWAY, then close).
  // 0: no bound.
  int maxConnections = 10000;
  // HTTP/2 streams one connection may have open at once (SETTINGS_MAX_CONCURRENT_STREAMS).
  // 0: no limit.
  int maxStreamsPerConnection = 0;
  // Streams one connection may have end without an answer (reset by the client, mostly)
  // in a second; a connection past it is shut down (HTTP/2 rapid reset). 0: no budget.
  int resetBudget = 200;
  // The zip archive of one ImportPackage, spooled to an unnamed temporary file in
  // packageSpoolDir (empty: $TMPDIR, else /tmp) while it arrives; one past the bound is
  // refused with INVALID_ARGUMENT before more is written.
  std::int64_t maxPackageBytes = std::int64_t{4} << 30;
  std::string packageSpoolDir;
};

}  // namespace tester::transport
