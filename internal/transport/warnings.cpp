#include "internal/transport/warnings.h"

namespace tester::transport {

void Warnings::AnonymousCaller(const std::string& cause, const std::string& error) {
  if (log_ == nullptr) return;
  const auto now = std::chrono::steady_clock::now();
  std::int64_t leftOut = 0;
  {
    sync::MutexLock lock(mu_);
    auto [it, fresh] = byCause_.try_emplace(cause);
    Seen& seen = it->second;
    if (!fresh && now - seen.last < std::chrono::seconds(1)) {
      ++seen.leftOut;
      return;
    }
    leftOut = seen.leftOut;
    seen.leftOut = 0;
    seen.last = now;
  }
  log_->Warn("caller taken as anonymous", logging::String("cause", cause),
             logging::String("error", error), logging::String("left_out", std::to_string(leftOut)));
}

}  // namespace tester::transport
