// A TCP proxy for fault tests: listens on 127.0.0.1 at a free port and forwards every
// connection to a target on 127.0.0.1, until the test freezes it.
//
// Frozen, the proxy keeps accepting connections (the kernel completes the handshake) but
// forwards nothing in either direction: both peers see a host that has stopped answering, as
// with a stalled network path or a hung server. Thawed, everything held back flows again.
// `CutAll` closes every forwarded connection at once, as a dead host's reset would.
//
// One thread serves all connections; it ends with the proxy. Thread-safe: the controls may be
// called from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/lib/errors/errors.h"

namespace tester::testsupport {

class TcpProxy {
 public:
  // Starts a proxy in front of 127.0.0.1:targetPort.
  static errors::Result<std::unique_ptr<TcpProxy>> Start(int targetPort);

  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;
  ~TcpProxy();

  int Port() const { return port_; }

  // Stops forwarding; once this returns, no byte passes until Thaw.
  void Freeze();
  void Thaw();
  // Closes every connection accepted so far (both ends).
  void CutAll();
  // Connections accepted since Start.
  int Accepted();

 private:
  TcpProxy() = default;
  void Loop();
  enum class Command { None, Freeze, Thaw, CutAll, Stop };
  // Hands command to the loop's thread and waits until the loop has carried it out.
  void Control(Command command);

  struct Pair {
    int client = -1;
    int upstream = -1;  // -1 while frozen: connected at the first thaw
  };

  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int port_ = 0;
  int targetPort_ = 0;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  Command pending_ = Command::None;  // guarded by mu_
  bool frozen_ = false;              // guarded by mu_
  int accepted_ = 0;                 // guarded by mu_
  std::vector<Pair> pairs_;          // the loop's own
};

}  // namespace tester::testsupport
