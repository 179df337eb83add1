#include "internal/transport/chunk_queue.h"

namespace tester::transport {

bool ChunkQueue::Send(std::string chunk) {
  std::unique_lock lock(mu_);
  if (abandoned_ || closed_) return false;
  slot_ = std::move(chunk);
  const unsigned long mine = ++sent_;
  cv_.notify_all();
  cv_.wait(lock, [this, mine] { return taken_ == mine || abandoned_; });
  return taken_ == mine;
}

void ChunkQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<std::string> ChunkQueue::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return slot_.has_value() || closed_; });
  if (!slot_) return std::nullopt;
  std::optional<std::string> chunk = std::move(slot_);
  slot_.reset();
  ++taken_;
  cv_.notify_all();
  return chunk;
}

void ChunkQueue::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  slot_.reset();
  cv_.notify_all();
}

}  // namespace tester::transport
