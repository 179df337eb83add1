// ConnectionTable: counts the client connections the server has handed to gRPC and that
// are still open, so that the accept loop can refuse connections past a cap.
//
// gRPC closes a connection's descriptor without telling us. Each entry therefore keeps the
// descriptor with the socket's cookie (SO_COOKIE, unique for the boot's lifetime): an entry
// whose descriptor is closed, or now names another socket, is a connection that has ended.
// Stale entries are swept only when the count reaches the cap, at most every 100 ms.
//
// Not thread-safe: the accept loop alone uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <unordered_map>

namespace tester::transport {

class ConnectionTable {
 public:
  // Records a connection just accepted on fd.
  void Add(int fd);
  // The connections that may still be open; exact right after a sweep. Sweeps when the
  // count is at least cap.
  std::size_t Open(std::size_t cap);

 private:
  void sweep();

  std::unordered_map<int, std::uint64_t> cookies_;  // fd -> socket cookie
  std::chrono::steady_clock::time_point lastSweep_{};
};

// Refuses a connection without serving it: an HTTP/2 GOAWAY (ENHANCE_YOUR_CALM, "too many
// connections") after the server preface, then close. Owns fd.
void RefuseConnection(int fd);

}  // namespace tester::transport
