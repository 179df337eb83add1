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
  // Never 0, which means "not waiting".
  return std::max<std::int64_t>(1, Clock::now().time_since_epoch().count());
}

// "60s", or "1500ms" for a time that is no whole number of seconds.
std::string Spoken(std::chrono::milliseconds t) {
  return t % std::chrono::seconds(1) == std::chrono::milliseconds(0)
             ? std::to_string(t.count() / 1000) + "s"
             : std::to_string(t.count()) + "ms";
}

// The stream a guarded call gets: every receive and send is visible to the watchdog while
// it waits.
class WatchedStream final : public ForwardingStream {
 public:
  WatchedStream(rpc::ServerStream& inner, StreamGuard::Watched& watched)
      : ForwardingStream(inner), watched_(watched) {}
  errors::Err RecvMsg(rpc::Message& msg) override {
    watched_.receivingSince.store(Now(), std::memory_order_relaxed);
    errors::Err err = inner().RecvMsg(msg);
    watched_.receivingSince.store(0, std::memory_order_relaxed);
    return err;
  }
  errors::Err SendMsg(const rpc::Message& msg) override {
    watched_.sendingSince.store(Now(), std::memory_order_relaxed);
    errors::Err err = inner().SendMsg(msg);
    watched_.sendingSince.store(0, std::memory_order_relaxed);
    return err;
  }

 private:
  StreamGuard::Watched& watched_;
};

// Holds one place among the calls of a kind that may run at once.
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

StreamGuard::StreamGuard(const Options& options) : options_(options) {
  if (options_.idleTimeout.count() > 0 || options_.sendTimeout.count() > 0) {
    watchdog_ = std::thread([this] { watch(); });
  }
}

StreamGuard::~StreamGuard() {
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
}

void StreamGuard::add(Watched* w) {
  sync::MutexLock lock(mu_);
  watched_.insert(w);
}

void StreamGuard::remove(Watched* w) {
  // Under the lock, so that the watchdog never cancels a call that has already ended.
  sync::MutexLock lock(mu_);
  watched_.erase(w);
}

void StreamGuard::watch() {
  using Ticks = Clock::duration;
  const Ticks idle = std::chrono::duration_cast<Ticks>(options_.idleTimeout);
  const Ticks stalled = std::chrono::duration_cast<Ticks>(options_.sendTimeout);
  // Ends a stream between 1 and 1.25 timeouts after its wait began.
  Ticks shortest = idle.count() > 0 ? idle : stalled;
  if (stalled.count() > 0) shortest = std::min(shortest, stalled);
  const auto tick = std::max<Ticks>(shortest / 4, std::chrono::milliseconds(10));
  const std::string idleMessage =
      "stream idle: no message received for " + Spoken(options_.idleTimeout);
  const std::string stalledMessage =
      "stream stalled: the client took no message for " + Spoken(options_.sendTimeout);
  sync::UniqueLock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, tick);
    const std::int64_t now = Now();
    auto overdue = [now](std::atomic<std::int64_t>& since, Ticks bound) {
      const std::int64_t at = since.load(std::memory_order_relaxed);
      if (bound.count() <= 0 || at == 0 || Ticks(now - at) < bound) return false;
      since.store(0, std::memory_order_relaxed);
      return true;
    };
    for (Watched* w : watched_) {
      const std::string* message = nullptr;
      if (w->watchReceives && overdue(w->receivingSince, idle)) message = &idleMessage;
      if (overdue(w->sendingSince, stalled)) message = &stalledMessage;
      if (message == nullptr) continue;
      // A server-side cancellation with a status of its own reaches the client as that
      // status, and the pending receive or send returns.
      grpc_call_cancel_with_status(static_cast<grpc_call*>(w->call), GRPC_STATUS_DEADLINE_EXCEEDED,
                                   message->c_str(), nullptr);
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
    const bool upload = info.isClientStream;
    std::atomic<int>& active = upload ? uploads_ : downloads_;
    const int budget = upload ? options_.maxUploads : options_.maxDownloads;
    const Slot slot(active);
    if (budget > 0 && active.load() > budget) {
      if (options_.onRefused) options_.onRefused();
      return rpc::NewStatusError(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                 "too many streaming calls at once");
    }
    grpc::ServerContextBase* serverContext = rpc::ServerContextOf(stream.Context());
    const bool watchReceives =
        options_.idleTimeout.count() > 0 && !stream.Context().Deadline().has_value();
    if (!watchdog_.joinable() || serverContext == nullptr ||
        (!watchReceives && options_.sendTimeout.count() <= 0)) {
      return run(stream);
    }
    Watched watched;
    watched.call = serverContext->c_call();
    watched.watchReceives = watchReceives;
    add(&watched);
    WatchedStream guarded(stream, watched);
    errors::Err err = run(guarded);
    remove(&watched);
    return err;
  };
}

}  // namespace tester::transport
