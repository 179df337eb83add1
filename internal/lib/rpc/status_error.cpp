#include "internal/lib/rpc/status_error.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace tester::rpc {
namespace {

constexpr std::string_view kServerContextKey = "grpc.server_context";

}  // namespace

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Code";
  }
}

std::string StatusError::Text() const {
  return "rpc error: code = " + std::string(CodeName(code_)) + " desc = " + message_;
}

errors::Err NewStatusError(grpc::StatusCode code, std::string message) {
  return errors::Err(std::make_shared<StatusError>(code, std::move(message)));
}

errors::Err FromStatus(const grpc::Status& status) {
  if (status.ok()) return nullptr;
  return NewStatusError(status.error_code(), status.error_message());
}

grpc::Status ToStatus(const errors::Err& err) {
  if (!err) return grpc::Status::OK;
  if (const auto* s = dynamic_cast<const StatusError*>(err.get())) {
    return {s->code(), s->message()};
  }
  return {grpc::StatusCode::UNKNOWN, err.Text()};
}

namespace {

// Asks the server context whether the call was cancelled, at most once per kCancelProbeEvery.
// For a sync call the question is a poll of the call's completion queue (locks and futex
// wake-ups), and it is asked on every wait of a statement and every few steps of a policy;
// a cancellation is noticed at most one interval late, a deadline at once (it is checked on
// its own).
class CancelProbe {
 public:
  explicit CancelProbe(grpc::ServerContextBase* serverContext)
      : serverContext_(serverContext), nextProbe_(now() + kCancelProbeEvery) {}

  bool operator()() {
    if (cancelled_.load(std::memory_order_acquire)) return true;
    const std::int64_t t = now();
    std::int64_t next = nextProbe_.load(std::memory_order_relaxed);
    if (t < next) return false;
    // One thread probes per interval; the others take the last answer.
    if (!nextProbe_.compare_exchange_strong(next, t + kCancelProbeEvery)) return false;
    {
      std::lock_guard lock(mu_);
      if (serverContext_ != nullptr && !serverContext_->IsCancelled()) return false;
    }
    cancelled_.store(true, std::memory_order_release);
    return true;
  }

  // The call is answered: the context reads as cancelled from now on and the server
  // context, which gRPC frees with the call, is never asked again.
  void End() {
    std::lock_guard lock(mu_);
    serverContext_ = nullptr;
    cancelled_.store(true, std::memory_order_release);
  }

 private:
  static constexpr std::int64_t kCancelProbeEvery = 2'000'000;  // ns
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  std::mutex mu_;  // held while the server context is asked, so End waits for the question
  grpc::ServerContextBase* serverContext_;  // null once the call has ended
  std::atomic<std::int64_t> nextProbe_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace

Context FromServerContext(grpc::ServerContextBase* serverContext) {
  return FromServerContext(serverContext, nullptr);
}

Context FromServerContext(grpc::ServerContextBase* serverContext, std::function<void()>* end) {
  auto probe = std::make_shared<CancelProbe>(serverContext);
  if (end != nullptr) *end = [probe] { probe->End(); };
  const auto deadline = serverContext->deadline();
  const bool hasDeadline = deadline != std::chrono::system_clock::time_point::max();
  // gRPC marks a call cancelled when its deadline passes too; such a call is not cancelled
  // but past its deadline, as its caller is told, so the deadline answers for it.
  Context ctx = Context()
                    .WithCancelSource([probe, hasDeadline, deadline] {
                      if (!(*probe)()) return false;
                      return !hasDeadline || std::chrono::system_clock::now() < deadline;
                    })
                    .WithValue(std::string(kServerContextKey), serverContext);
  if (hasDeadline) ctx = ctx.WithDeadline(deadline);
  return ctx;
}

grpc::ServerContextBase* ServerContextOf(const Context& ctx) {
  const std::any* value = ctx.Value(kServerContextKey);
  if (value == nullptr) return nullptr;
  return std::any_cast<grpc::ServerContextBase*>(*value);
}

std::unique_ptr<grpc::ClientContext> NewClientContext(const Context& ctx) {
  std::unique_ptr<grpc::ClientContext> client;
  if (grpc::ServerContextBase* server = ServerContextOf(ctx)) {
    client = grpc::ClientContext::FromServerContext(*server);
  } else {
    client = std::make_unique<grpc::ClientContext>();
  }
  // A deadline of ctx's own that is earlier than the incoming call's still applies.
  if (auto deadline = ctx.Deadline(); deadline && *deadline < client->deadline()) {
    client->set_deadline(*deadline);
  }
  return client;
}

}  // namespace tester::rpc
