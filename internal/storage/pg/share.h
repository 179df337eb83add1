// Share: a bounded share of a pool's connections for one kind of work (the downloads, say),
// so that however many of its statements are wanted at once, the rest of the pool stays for
// the other calls. A statement of that kind holds a place while it runs.
//
// Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/lib/sync/mutex.h"

namespace tester::storage::pg {

class Share {
 public:
  // places 0: no bound.
  explicit Share(int places) : places_(places) {}
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Takes a place, waiting for one within ctx (its error when it ends first).
  errors::Err Take(const Context& ctx);
  // Takes a place if one is free now.
  bool TryTake();
  // Gives a place back.
  void Give();

  int Taken() const;

 private:
  const int places_;
  mutable sync::Mutex mu_;
  std::condition_variable_any given_;
  int taken_ TESTER_GUARDED_BY(mu_) = 0;
};

// Holds a taken place until destroyed.
class SharePlace {
 public:
  SharePlace() = default;
  explicit SharePlace(Share* share) : share_(share) {}
  SharePlace(SharePlace&& other) noexcept : share_(other.share_) { other.share_ = nullptr; }
  SharePlace& operator=(SharePlace&&) = delete;
  SharePlace(const SharePlace&) = delete;
  ~SharePlace() { Release(); }
  // Gives the place back now.
  void Release() {
    if (share_ != nullptr) share_->Give();
    share_ = nullptr;
  }

 private:
  Share* share_ = nullptr;
};

}  // namespace tester::storage::pg
