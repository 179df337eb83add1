// The TCP listener the service owns, so that bind failures and accept failures are ours
// to report rather than the gRPC library's.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "internal/lib/errors/errors.h"

namespace tester::transport {

// A failed network operation, worded like "listen tcp :8080: bind: address already in use".
class NetError final : public errors::ErrorValue {
 public:
  NetError(std::string op, std::string addr, std::string syscall, int errnum);
  std::string Text() const override;
  int errnum() const { return errnum_; }
  // A failure worth retrying (descriptors or memory exhausted, an aborted connection).
  bool Temporary() const;

 private:
  std::string op_, addr_, syscall_;
  int errnum_;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection: a non-blocking, close-on-exec socket that the caller
  // owns. Fails with a `NetError` (possibly temporary) or after `Shutdown`.
  virtual errors::Result<int> Accept() = 0;
  // Makes a blocked `Accept` return; safe from any thread.
  virtual void Shutdown() = 0;
  // The listening socket, or -1.
  virtual int Fd() const = 0;
  // The bound address as "host:port".
  virtual std::string Addr() const = 0;
};

// Listens on address, "host:port"; an empty host means every local address.
errors::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

}  // namespace tester::transport
