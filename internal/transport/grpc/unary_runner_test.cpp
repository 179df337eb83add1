#include "internal/transport/grpc/unary_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <system_error>
#include <thread>

namespace problem::v1 {
namespace {

// Holds every call it is given until released. It must outlive the runner: a worker may
// still be returning from a call when the test ends.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> entered = 0;
  auto Call(std::thread::id* ranOn = nullptr) {
    return [this, ranOn, opened = opened] {
      if (ranOn != nullptr) *ranOn = std::this_thread::get_id();
      ++entered;
      opened.wait();
    };
  }
  void WaitEntered(int n) {
    while (entered.load() < n) std::this_thread::yield();
  }
};

TEST(UnaryRunnerTest, RunsInlineUpToTheLimitThenOnWorkersThenRefuses) {
  Gate gate;
  UnaryRunner runner(/*inlineCalls=*/1, /*maxWorkers=*/2);
  std::thread::id inlineOn, workerOn, inlineCallerId;
  const auto caller = std::this_thread::get_id();
  std::thread inlineCaller([&] {
    inlineCallerId = std::this_thread::get_id();
    EXPECT_TRUE(runner.Run(gate.Call(&inlineOn)));
  });
  gate.WaitEntered(1);
  EXPECT_TRUE(runner.Run(gate.Call(&workerOn)));
  EXPECT_TRUE(runner.Run(gate.Call()));
  gate.WaitEntered(3);
  // The inline slot and both workers are taken.
  bool ran = false;
  EXPECT_FALSE(runner.Run([&] { ran = true; }));
  gate.open.set_value();
  inlineCaller.join();
  EXPECT_FALSE(ran);
  // The inline call ran on the thread that handed it over; the others on workers.
  EXPECT_EQ(inlineOn, inlineCallerId);
  EXPECT_NE(workerOn, caller);
  EXPECT_NE(workerOn, inlineOn);

  // Free again: the inline slot runs the next call on its caller's thread.
  std::thread::id nextOn;
  EXPECT_TRUE(runner.Run([&] { nextOn = std::this_thread::get_id(); }));
  EXPECT_EQ(nextOn, caller);
}

TEST(UnaryRunnerTest, IdleWorkersAreReusedAndQueuedCallsFinishBeforeDestruction) {
  std::atomic<int> done = 0;
  {
    UnaryRunner runner(/*inlineCalls=*/0, /*maxWorkers=*/1);
    for (int i = 0; i < 50; ++i) {
      // One worker, reused: a call is refused only while it is busy with another.
      while (!runner.Run([&] { ++done; })) std::this_thread::yield();
    }
  }
  EXPECT_EQ(done.load(), 50);
}

// A system out of threads refuses the call that needs a new worker, as a full pool does,
// instead of throwing into gRPC's callback; the workers already started go on serving.
TEST(UnaryRunnerTest, AThreadThatCannotStartRefusesTheCall) {
  std::atomic<bool> outOfThreads = false;
  UnaryRunner runner(/*inlineCalls=*/0, /*maxWorkers=*/0, [&](std::function<void()> run) {
    if (outOfThreads)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(run));
  });
  Gate gate;
  EXPECT_TRUE(runner.Run(gate.Call()));
  gate.WaitEntered(1);
  outOfThreads = true;
  bool ran = false;
  EXPECT_FALSE(runner.Run([&] { ran = true; }));
  gate.open.set_value();
  // Once the first worker is free it takes calls again without a new thread.
  std::atomic<int> done = 0;
  while (!runner.Run([&] { ++done; })) std::this_thread::yield();
  while (done.load() == 0) std::this_thread::yield();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace problem::v1
