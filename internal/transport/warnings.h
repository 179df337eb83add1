// Warnings about callers the service could not identify, rate-limited per cause: at most
// one entry a second for each, carrying how many like it were left out since the last.
//
// Thread-safe. Warn takes a lock; it is on the road of failed lookups only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "internal/lib/logging/logging.h"
#include "internal/lib/sync/mutex.h"

namespace tester::transport {

class Warnings {
 public:
  // log may be null: nothing is written.
  explicit Warnings(const logging::Logger* log) : log_(log) {}

  // A warning entry "caller taken as anonymous" with the fields "cause" and "error", unless
  // one of this cause was written less than a second ago; then "left_out" of the next one
  // counts it.
  void AnonymousCaller(const std::string& cause, const std::string& error);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point last;
    std::int64_t leftOut = 0;
  };
  const logging::Logger* log_;
  sync::Mutex mu_;
  std::map<std::string, Seen> byCause_ TESTER_GUARDED_BY(mu_);
};

}  // namespace tester::transport
