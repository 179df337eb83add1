#include "internal/storage/pg/share.h"

#include <algorithm>
#include <chrono>

namespace tester::storage::pg {

errors::Err Share::Take(const Context& ctx) {
  sync::UniqueLock lock(mu_);
  for (;;) {
    if (places_ <= 0 || taken_ < places_) {
      ++taken_;
      return nullptr;
    }
    if (errors::Err err = ctx.Err()) return err;
    // Woken by a place given back; the context is looked at every few milliseconds.
    auto wait = std::chrono::milliseconds(50);
    if (auto deadline = ctx.Deadline()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(1), wait);
    }
    given_.wait_for(lock, wait);
  }
}

bool Share::TryTake() {
  sync::MutexLock lock(mu_);
  if (places_ > 0 && taken_ >= places_) return false;
  ++taken_;
  return true;
}

void Share::Give() {
  {
    sync::MutexLock lock(mu_);
    --taken_;
  }
  given_.notify_one();
}

int Share::Taken() const {
  sync::MutexLock lock(mu_);
  return taken_;
}

}  // namespace tester::storage::pg
