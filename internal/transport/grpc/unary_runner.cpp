#include "internal/transport/grpc/unary_runner.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace problem::v1 {

UnaryRunner::UnaryRunner(int inlineCalls, int maxWorkers, StartThread startThread)
    : inlineCalls_(inlineCalls),
      maxWorkers_(static_cast<std::size_t>(std::max(maxWorkers, 0))),
      startThread_(startThread ? std::move(startThread)
                               : [](std::function<void()> run) { return std::thread(run); }) {}

UnaryRunner::~UnaryRunner() {
  std::vector<std::thread> workers;
  {
    tester::sync::MutexLock lock(mu_);
    stopping_ = true;
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (auto& w : workers) w.join();
}

int UnaryRunner::DefaultInlineCalls() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(cores / 2, 2, 16) - 1;
}

bool UnaryRunner::Run(std::function<void()> call) {
  // Running inline takes no lock: it would wait behind the workers' queue (and a worker
  // being started under it) on every call.
  if (inline_.fetch_add(1, std::memory_order_relaxed) < inlineCalls_) {
    call();
    inline_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  inline_.fetch_sub(1, std::memory_order_relaxed);
  return RunOnWorker(std::move(call));
}

bool UnaryRunner::RunOnWorker(std::function<void()> call) {
  {
    tester::sync::MutexLock lock(mu_);
    if (idle_ <= calls_.size()) {
      if (maxWorkers_ > 0 && workers_.size() >= maxWorkers_) return false;
      try {
        workers_.push_back(startThread_([this] { work(); }));
      } catch (const std::system_error&) {
        return false;  // out of threads (or memory for one): refused like a full pool
      }
      ++idle_;
    }
    calls_.push_back(std::move(call));
  }
  ready_.notify_one();
  return true;
}

void UnaryRunner::work() {
  tester::sync::UniqueLock lock(mu_);
  for (;;) {
    while (!stopping_ && calls_.empty()) ready_.wait(lock);
    if (calls_.empty()) return;
    auto call = std::move(calls_.front());
    calls_.pop_front();
    --idle_;
    lock.unlock();
    call();
    lock.lock();
    ++idle_;
  }
}

}  // namespace problem::v1
