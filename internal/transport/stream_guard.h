// StreamGuard: the bounds the server puts on its streaming calls, applied around the
// interceptor chain: how many may run at once, and how long one without a deadline may
// wait for its next message before it is ended.
//
// Thread-safe. One watchdog thread per guard ends idle streams; it wakes a few times per
// timeout and costs nothing per message beyond two atomic stores.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "internal/lib/rpc/interceptor.h"

namespace tester::transport {

class StreamGuard {
 public:
  // maxCalls 0: no bound; idleTimeout 0: no watchdog.
  StreamGuard(int maxCalls, std::chrono::milliseconds idleTimeout);
  ~StreamGuard();
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

  // The stream interceptor that applies the bounds and then runs inner: refuses a call
  // past maxCalls with RESOURCE_EXHAUSTED "too many streaming calls at once", and ends a
  // deadline-less call whose receive waits longer than idleTimeout with
  // DEADLINE_EXCEEDED "stream idle: no message received for <N>s".
  rpc::StreamServerInterceptor Wrap(rpc::StreamServerInterceptor inner);

  // One receive in progress, as the watchdog sees it.
  struct Watched {
    void* call = nullptr;  // grpc_call*
    std::atomic<std::int64_t> waitingSince{0};  // steady-clock ticks; 0: not receiving
  };
  void Add(Watched* w);
  void Remove(Watched* w);

 private:
  void watch();

  const int maxCalls_;
  const std::chrono::milliseconds idleTimeout_;
  std::atomic<int> active_{0};

  std::mutex mu_;
  std::condition_variable wake_;
  std::set<Watched*> watched_;
  bool stopping_ = false;
  std::thread watchdog_;
};

}  // namespace tester::transport
