#include "internal/lib/context/context.h"

#include <atomic>

namespace tester {

const errors::Err ErrCanceled = errors::New("context canceled");
const errors::Err ErrContextDeadlineExceeded = errors::New("context deadline exceeded");

struct Context::Node {
  std::shared_ptr<const Node> parent;
  // At most one of the following is set per node.
  std::string key;
  std::any value;
  std::optional<Clock::time_point> deadline;
  std::function<bool()> isCancelled;
  std::shared_ptr<std::atomic<bool>> cancelled;
};

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->deadline && (!earliest || *n->deadline < *earliest)) earliest = n->deadline;
  }
  return earliest;
}

errors::Err Context::Err() const {
  bool pastDeadline = false;
  std::optional<Clock::time_point> now;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancelled && n->cancelled->load(std::memory_order_acquire)) return ErrCanceled;
    if (n->isCancelled && n->isCancelled()) return ErrCanceled;
    if (n->deadline) {
      if (!now) now = Clock::now();
      if (*n->deadline <= *now) pastDeadline = true;
    }
  }
  return pastDeadline ? ErrContextDeadlineExceeded : errors::Err();
}

bool Context::Done() const { return static_cast<bool>(Err()); }

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->value.has_value() && n->key == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithValue(std::string key, std::any value) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->key = std::move(key);
  n->value = std::move(value);
  return Context(std::move(n));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->deadline = deadline;
  return Context(std::move(n));
}

Context Context::WithCancelSource(std::function<bool()> isCancelled) const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->isCancelled = std::move(isCancelled);
  return Context(std::move(n));
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->cancelled = std::make_shared<std::atomic<bool>>(false);
  auto flag = n->cancelled;
  return {Context(std::move(n)), [flag] { flag->store(true, std::memory_order_release); }};
}

}  // namespace tester
