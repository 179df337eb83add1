// Where the unary calls on gRPC's callback API run. gRPC calls a callback method on one of
// a few threads of its own (in gRPC 1.51: half the cores, 2 to 16), which also poll the
// connections. A call that runs there saves the hand-off of the request and of the answer
// between threads, but a blocked callback thread serves no one else. So a call runs inline
// while fewer than `inlineCalls` do; the others go to worker threads, started on demand
// and kept, at most `maxWorkers` of them (0: no bound). A call that finds them all busy is
// refused, and so is one that needs a new worker when the system cannot start a thread.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/lib/sync/mutex.h"

namespace problem::v1 {

class UnaryRunner {
 public:
  // Starts a worker thread running its argument; throws std::system_error when it cannot.
  using StartThread = std::function<std::thread(std::function<void()>)>;
  UnaryRunner(int inlineCalls, int maxWorkers, StartThread startThread = nullptr);
  UnaryRunner(const UnaryRunner&) = delete;
  UnaryRunner& operator=(const UnaryRunner&) = delete;
  // Waits for the calls handed to workers.
  ~UnaryRunner();

  // Runs call now, or on a worker; false when the workers are all busy and no new one may
  // or can be started (call not run).
  bool Run(std::function<void()> call);
  // Runs call on a worker, never on the caller's thread; false as Run.
  bool RunOnWorker(std::function<void()> call);
  // The callback threads of gRPC on this machine, less one that stays free to poll.
  static int DefaultInlineCalls();

 private:
  void work();

  const int inlineCalls_;
  const std::size_t maxWorkers_;
  const StartThread startThread_;
  tester::sync::Mutex mu_;
  std::condition_variable_any ready_;
  std::atomic<int> inline_ = 0;  // calls running inline
  std::size_t idle_ TESTER_GUARDED_BY(mu_) = 0;
  bool stopping_ TESTER_GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> calls_ TESTER_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ TESTER_GUARDED_BY(mu_);
};

}  // namespace problem::v1
