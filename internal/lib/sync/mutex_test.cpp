#include "internal/lib/sync/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>
#include <vector>

namespace tester::sync {
namespace {

// The guards take and give back the mutex as std::mutex's do, and a condition waits with a
// UniqueLock, giving the mutex up while it waits.
TEST(MutexTest, GuardsAndConditionsWorkAsStdMutexs) {
  Mutex mu;
  std::condition_variable_any changed;
  int counter = 0;
  bool go = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      {
        UniqueLock lock(mu);
        changed.wait(lock, [&] { return go; });
      }
      for (int i = 0; i < 10000; ++i) {
        MutexLock lock(mu);
        ++counter;
      }
    });
  }
  {
    MutexLock lock(mu);
    go = true;
  }
  changed.notify_all();
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
  auto freeNow = [&mu] {
    if (!mu.try_lock()) return false;
    mu.unlock();
    return true;
  };
  EXPECT_TRUE(freeNow());
  UniqueLock relock(mu);
  relock.unlock();
  EXPECT_TRUE(freeNow());
  relock.lock();
}

}  // namespace
}  // namespace tester::sync
