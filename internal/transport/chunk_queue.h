// A hand-off of test chunks between one sender (the reader) and one receiver (the
// writer) with no capacity: `Send` returns only once the receiver took the chunk, so at
// most one chunk waits between them.
//
// Thread-safe for one sender and one receiver.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace tester::transport {

class ChunkQueue {
 public:
  // Waits until the receiver takes chunk (true) or gives up (false).
  bool Send(std::string chunk);
  // The sender's last word: no more chunks. Idempotent.
  void Close();
  // The next chunk; nullopt once the queue is closed and empty.
  std::optional<std::string> Receive();
  // The receiver's last word: a waiting or later `Send` returns false.
  void Abandon();
  // Waits until the sender closed the queue, at most for timeout; true if it did.
  template <class Duration>
  bool WaitClosed(Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> slot_;
  unsigned long sent_ = 0;
  unsigned long taken_ = 0;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace tester::transport
