// The call context: the cancellation, the deadline and the values of one call.
//
// A Context is a cheap, immutable value. Derived contexts (`WithValue`, `WithCancel`,
// `WithDeadline`) share their parent's state and add to it; a child is done when its
// parent is. The default-constructed context is the background: never done, no values.
//
// Thread-safe: a Context may be copied and read from any number of threads; the
// cancellation that `WithCancel` hands out may be triggered from any thread.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/lib/errors/errors.h"

namespace tester {

class Context {
 public:
  using Clock = std::chrono::system_clock;

  // The background context.
  Context() = default;

  // The earliest deadline of this context and its parents, if any.
  std::optional<Clock::time_point> Deadline() const;
  // True once the context was cancelled or its deadline passed.
  bool Done() const;
  // Why the context is done: `ErrCanceled` or `ErrDeadlineExceeded`; empty while it is not.
  errors::Err Err() const;

  // The value stored under key by this context or the nearest parent that has one.
  const std::any* Value(std::string_view key) const;

  // A child that carries value under key.
  Context WithValue(std::string key, std::any value) const;
  // A child that is done once its deadline passes.
  Context WithDeadline(Clock::time_point deadline) const;
  // A child that is done when `isCancelled` says so (polled; must be cheap and
  // thread-safe), for instance an incoming call's own cancellation.
  Context WithCancelSource(std::function<bool()> isCancelled) const;
  // A child and the function that cancels it.
  std::pair<Context, std::function<void()>> WithCancel() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// The errors a done context reports. Their texts are "context canceled" and
// "context deadline exceeded".
extern const errors::Err ErrCanceled;
extern const errors::Err ErrContextDeadlineExceeded;

}  // namespace tester
