// Work over a range of items shared by a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tester::sync {

// Runs work(worker, i) for every i below count on up to `workers` threads, the caller's
// (worker 0) among them; each thread takes the next item when it is done with one. The first
// failure (a work's result that tests true) stops the handing out of items and is given back
// once every thread is done. A thread that cannot be started leaves its share to the others.
template <class Failure>
Failure ForEachParallel(std::size_t count, std::size_t workers,
                        const std::function<Failure(std::size_t worker, std::size_t i)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  Failure failed{};  // guarded by mu
  auto run = [&](std::size_t worker) {
    for (std::size_t i = next++; i < count; i = next++) {
      if (Failure f = work(worker, i)) {
        std::lock_guard lock(mu);
        if (!failed) failed = f;
        next = count;
        return;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t w = 1; w < std::min(workers, count); ++w) {
    try {
      helpers.emplace_back(run, w);
    } catch (const std::exception&) {
      break;
    }
  }
  run(0);
  for (std::thread& t : helpers) t.join();
  return failed;
}

}  // namespace tester::sync
