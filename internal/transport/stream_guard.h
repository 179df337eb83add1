// StreamGuard: the bounds the server puts on its streaming calls, applied around the
// interceptor chain: how many may run at once, each kind on a budget of its own (streams of
// requests, such as creations, and streams of answers, such as downloads), so that one kind
// cannot starve the other; how long one without a deadline may wait for its next message;
// and how long any of them may wait for the client to take a message it sends.
//
// Thread-safe. One watchdog thread per guard ends stalled streams; it wakes a few times per
// timeout and costs nothing per message beyond two atomic stores.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/lib/rpc/interceptor.h"
#include "internal/lib/sync/mutex.h"

namespace tester::transport {

class StreamGuard {
 public:
  struct Options {
    // Streams of requests (the creation stream) at once; 0: no bound.
    int maxUploads = 0;
    // Streams of answers (downloads) at once; 0: no bound.
    int maxDownloads = 0;
    // A call without a deadline whose receive waits longer ends; 0: off.
    std::chrono::milliseconds idleTimeout{0};
    // A call whose send waits longer for the client to take the message ends, deadline or
    // not (a client that keeps its connection alive but reads nothing); 0: off.
    std::chrono::milliseconds sendTimeout{0};
    // Hears of every call refused past its budget.
    std::function<void()> onRefused{};
  };

  explicit StreamGuard(const Options& options);
  ~StreamGuard();
  StreamGuard(const StreamGuard&) = delete;
  StreamGuard& operator=(const StreamGuard&) = delete;

  // The stream interceptor that applies the bounds and then runs inner: refuses a call
  // past its kind's budget with RESOURCE_EXHAUSTED "too many streaming calls at once"; ends
  // a deadline-less call whose receive waits longer than idleTimeout with
  // DEADLINE_EXCEEDED "stream idle: no message received for <N>s", and any call whose send
  // waits longer than sendTimeout with DEADLINE_EXCEEDED "stream stalled: the client took
  // no message for <N>s". An ended call's send or receive returns at once, so the handler
  // lets go of what it holds.
  rpc::StreamServerInterceptor Wrap(rpc::StreamServerInterceptor inner);

  // One call as the watchdog sees it.
  struct Watched {
    void* call = nullptr;                         // grpc_call*
    bool watchReceives = false;                   // the call has no deadline of its own
    std::atomic<std::int64_t> receivingSince{0};  // steady-clock ticks; 0: not receiving
    std::atomic<std::int64_t> sendingSince{0};    // steady-clock ticks; 0: not sending
  };

 private:
  void add(Watched* w);
  void remove(Watched* w);
  void watch();

  const Options options_;
  std::atomic<int> uploads_{0};
  std::atomic<int> downloads_{0};

  sync::Mutex mu_;
  std::condition_variable_any wake_;
  std::set<Watched*> watched_ TESTER_GUARDED_BY(mu_);
  bool stopping_ TESTER_GUARDED_BY(mu_) = false;
  std::thread watchdog_;
};

}  // namespace tester::transport
