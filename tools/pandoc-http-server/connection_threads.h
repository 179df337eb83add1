// The task queue of the HTTP server: one thread for each open connection, up to a limit.
//
// cpp-httplib runs a connection's whole life as one task (reading each request, the handler,
// and the keep-alive wait between requests), so with its fixed pool a client that sends its
// headers slowly, or just keeps its connection open, holds a pool thread all the while: 40 of
// them stalled every conversion for 8 s. Here such a client holds only a thread of its own;
// the conversions themselves are limited apart from this (see main.cpp). Connections past
// the limit wait, in order, for one to end.
//
// Threads are started ahead (up to kStartedAhead) and kept once started: the accepting
// thread must not start one per connection, or a burst of connections outruns it and
// overflows the listen queue (each overflow costs the client a 1 s SYN retry).
//
// Thread-safe, as cpp-httplib's TaskQueue must be.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tester::pandocserver {

class ConnectionThreads : public httplib::TaskQueue {
 public:
  static constexpr std::size_t kStartedAhead = 64;

  explicit ConnectionThreads(std::size_t maxThreads);
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override;
  // Runs every task that is running or waiting to its end, then ends the threads.
  void shutdown() override;

 private:
  void startThread();  // with mu_ held
  void work();

  const std::size_t maxThreads_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace tester::pandocserver
