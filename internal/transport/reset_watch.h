// ResetWatch: bounds what one connection may cost the server by opening streams and
// resetting them at once (HTTP/2 "rapid reset": HEADERS then RST_STREAM, in a loop). gRPC
// 1.51 has no setting against it: every such stream still becomes a call that queues for a
// server thread. Four times a second the watch reads gRPC's own per-connection counts
// (channelz: the streams that ended without the server's answer) and shuts down a
// connection that failed more than its share of the budget since the last look; its calls
// end, and a well-behaved client reconnects. While the server as a whole fails fewer streams
// than one share, the watch reads one total and nothing per connection. A burst faster than
// the threads shows first as streams begun and not ended: a connection with more than 100
// times its budget of them is shut down too.
//
// Connections are told apart by their peer address as gRPC names it ("ipv4:1.2.3.4:5") and
// found by the descriptor recorded at accept; a descriptor is only shut down while it still
// names the same socket (SO_COOKIE).
//
// Thread-safe. One thread per watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/lib/sync/mutex.h"

namespace tester::transport {

class ResetWatch {
 public:
  // budget: failed streams one connection may have per second; 0: no watch.
  // onShutDown, if given, hears of every connection it shuts down.
  explicit ResetWatch(int budget, std::function<void()> onShutDown = nullptr);
  ~ResetWatch();
  ResetWatch(const ResetWatch&) = delete;
  ResetWatch& operator=(const ResetWatch&) = delete;

  // Records a connection just accepted on fd.
  void Accepted(int fd);

 private:
  struct Connection {
    int fd;
    std::uint64_t cookie;
  };
  struct Seen {
    std::int64_t failed = 0;
    std::uint64_t tick = 0;
  };
  void run();
  void tick();
  // Shuts down the connection of peer if it is still the one recorded.
  void shutDown(const std::string& peer);

  const int budget_;
  const std::function<void()> onShutDown_;
  sync::Mutex mu_;
  std::condition_variable_any wake_;
  bool stopping_ = false;
  std::unordered_map<std::string, Connection> byPeer_ TESTER_GUARDED_BY(mu_);
  std::size_t sizeAtLastSweep_ TESTER_GUARDED_BY(mu_) = 0;
  // The watch thread's own.
  std::int64_t lastTotalFailed_ = -1, lastTotalStarted_ = 0;
  std::uint64_t ticks_ = 0;
  std::unordered_map<std::int64_t, Seen> sockets_;  // channelz socket id -> last count
  std::thread thread_;
};

}  // namespace tester::transport
