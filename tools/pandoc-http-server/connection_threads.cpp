/*
 * Runs queued tasks, oldest first, on threads that share one queue under mu_. enqueue adds a
 * thread only when waiting tasks outnumber idle threads and the limit allows; threads then stay
 * until shutdown, which lets them empty the queue first.
 */
#include "tools/pandoc-http-server/connection_threads.h"

#include <algorithm>
#include <utility>

namespace tester::pandocserver {

ConnectionThreads::ConnectionThreads(std::size_t maxThreads) : maxThreads_(maxThreads) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < std::min(maxThreads_, kStartedAhead); ++i) startThread();
}

void ConnectionThreads::startThread() {
  ++idle_;
  threads_.emplace_back([this] { work(); });
}

void ConnectionThreads::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  waiting_.push_back(std::move(fn));
  // A woken thread counts as idle until it takes its task, hence the comparison with the queue's
  // length: one idle thread and two waiting tasks start another.
  if (idle_ < waiting_.size() && threads_.size() < maxThreads_) startThread();
  wake_.notify_one();
}

void ConnectionThreads::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
    if (waiting_.empty()) return;  // stopping, and nothing left to run
    std::function<void()> fn = std::move(waiting_.front());
    waiting_.pop_front();
    --idle_;
    lock.unlock();
    fn();
    lock.lock();
    ++idle_;
  }
}

void ConnectionThreads::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taking the threads out makes a second call, such as the destructor's, join nothing. The
    // joins run without mu_, which work() needs to finish.
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

}  // namespace tester::pandocserver
