#include "internal/transport/stream_guard.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>

#include <string>

#include "internal/lib/rpc/status_error.h"
#include "internal/transport/forwarding_stream.h"

namespace tester::transport {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t Now() {
  // Never 0, which means "not receiving".
  return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count());
}

// The stream a guarded call gets: every receive is visible to the watchdog while it waits.
class WatchedStream final : public ForwardingStream {
 public:
  WatchedStream(rpc::ServerStream& inner, StreamGuard::Watched& watched)
      : ForwardingStream(inner), watched_(watched) {}
  errors::Err RecvMsg(rpc::Message& msg) override {
    watched_.waitingSince.store(Now(), std::memory_order_relaxed);
    errors::Err err = inner().RecvMsg(msg);
    watched_.waitingSince.store(0, std::memory_order_relaxed);
    return err;
  }

 private:
  StreamGuard::Watched& watched_;
};

// Holds one place among the calls that may run at once.
class Slot {
 public:
  explicit Slot(std::atomic<int>& active) : active_(active) { active_.fetch_add(1); }
  ~Slot() { active_.fetch_sub(1); }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

 private:
  std::atomic<int>& active_;
};

}  // namespace

StreamGuard::StreamGuard(int maxCalls, std::chrono::milliseconds idleTimeout)
    : maxCalls_(maxCalls), idleTimeout_(idleTimeout) {
  if (idleTimeout_ > std::chrono::milliseconds(0)) watchdog_ = std::thread([this] { watch(); });
}

StreamGuard::~StreamGuard() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void StreamGuard::Add(Watched* w) {
  std::lock_guard lock(mu_);
  watched_.insert(w);
}

void StreamGuard::Remove(Watched* w) {
  // Under the lock, so that the watchdog never cancels a call that has already ended.
  std::lock_guard lock(mu_);
  watched_.erase(w);
}

void StreamGuard::watch() {
  const auto timeout = std::chrono::duration_cast<Clock::duration>(idleTimeout_);
  // Ends an idle stream between 1 and 1.25 timeouts after its last message.
  const auto tick = std::max<Clock::duration>(timeout / 4, std::chrono::milliseconds(10));
  const std::string message =
      "stream idle: no message received for " +
      (idleTimeout_ % std::chrono::seconds(1) == std::chrono::milliseconds(0)
           ? std::to_string(idleTimeout_.count() / 1000) + "s"
           : std::to_string(idleTimeout_.count()) + "ms");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, tick);
    const std::int64_t now = Now();
    for (Watched* w : watched_) {
      const std::int64_t since = w->waitingSince.load(std::memory_order_relaxed);
      if (since == 0 || Clock::duration(now - since) < timeout) continue;
      w->waitingSince.store(0, std::memory_order_relaxed);
      // A server-side cancellation with a status of its own reaches the client as that
      // status, and the pending receive returns.
      grpc_call_cancel_with_status(static_cast<grpc_call*>(w->call), GRPC_STATUS_DEADLINE_EXCEEDED,
                                   message.c_str(), nullptr);
    }
  }
}

rpc::StreamServerInterceptor StreamGuard::Wrap(rpc::StreamServerInterceptor inner) {
  return [this, inner = std::move(inner)](void* server, rpc::ServerStream& stream,
                                          const rpc::StreamServerInfo& info,
                                          const rpc::StreamHandler& handler) -> errors::Err {
    auto run = [&](rpc::ServerStream& s) {
      return inner ? inner(server, s, info, handler) : handler(server, s);
    };
    const Slot slot(active_);
    if (maxCalls_ > 0 && active_.load() > maxCalls_) {
      return rpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                 "too many streaming calls at once");
    }
    grpc::ServerContextBase* serverContext = rpc::ServerContextOf(stream.Context());
    if (!watchdog_.joinable() || serverContext == nullptr || stream.Context().Deadline()) {
      return run(stream);
    }
    Watched watched;
    watched.call = serverContext->c_call();
    Add(&watched);
    WatchedStream guarded(stream, watched);
    errors::Err err = run(guarded);
    Remove(&watched);
    return err;
  };
}

}  // namespace tester::transport
