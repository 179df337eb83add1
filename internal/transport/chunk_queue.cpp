#include "internal/transport/chunk_queue.h"

#include <chrono>

namespace tester::transport {
namespace {

// How long a side that must wait looks at the queue before it sleeps. The other side
// usually answers within a few microseconds (one write of a chunk, one receive), while a
// sleep and a wake-up cost tens of microseconds here, twice per chunk.
constexpr std::chrono::microseconds kSpinFor{100};

// Spins until ready() or kSpinFor has passed. Only a hint: the caller decides under the
// lock.
template <class Ready>
void spinUntil(Ready ready) {
  const auto until = std::chrono::steady_clock::now() + kSpinFor;
  for (unsigned i = 1; !ready(); ++i) {
    if (i % 64 == 0 && std::chrono::steady_clock::now() > until) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace

bool ChunkQueue::Send(std::string chunk) {
  std::unique_lock lock(mu_);
  if (abandoned_ || closed_) return false;
  slot_ = std::move(chunk);
  const unsigned long mine = ++sent_;
  changed_.fetch_add(1, std::memory_order_release);
  cv_.notify_all();
  lock.unlock();
  spinUntil([&] { return taken_.load(std::memory_order_acquire) == mine || abandoned(); });
  lock.lock();
  cv_.wait(lock, [this, mine] { return taken_ == mine || abandoned_; });
  return taken_ == mine;
}

void ChunkQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.fetch_add(1, std::memory_order_release);
  cv_.notify_all();
}

std::optional<std::string> ChunkQueue::Receive() {
  const unsigned long seen = changed_.load(std::memory_order_acquire);
  std::unique_lock lock(mu_);
  if (!slot_ && !closed_) {
    lock.unlock();
    spinUntil([&] { return changed_.load(std::memory_order_acquire) != seen; });
    lock.lock();
  }
  cv_.wait(lock, [this] { return slot_.has_value() || closed_; });
  if (!slot_) return std::nullopt;
  std::optional<std::string> chunk = std::move(slot_);
  slot_.reset();
  taken_.store(taken_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  changed_.fetch_add(1, std::memory_order_release);
  cv_.notify_all();
  return chunk;
}

void ChunkQueue::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  abandonedFlag_.store(true, std::memory_order_release);
  slot_.reset();
  changed_.fetch_add(1, std::memory_order_release);
  cv_.notify_all();
}

}  // namespace tester::transport
