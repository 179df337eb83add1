#include "internal/transport/chunk_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tester::transport {
namespace {

using namespace std::chrono_literals;

TEST(ChunkQueueTest, HandsChunksOverInOrderOneAtATime) {
  ChunkQueue queue;
  std::atomic<int> sent = 0;
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(queue.Send(std::to_string(i)));
      sent = i + 1;
    }
    queue.Close();
  });
  for (int i = 0; i < 1000; ++i) {
    std::optional<std::string> chunk = queue.Receive();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, std::to_string(i));
    // No capacity: the sender cannot be more than the chunk just taken ahead.
    EXPECT_LE(sent.load(), i + 1);
  }
  EXPECT_FALSE(queue.Receive());
  sender.join();
}

TEST(ChunkQueueTest, AbandonReleasesAWaitingSender) {
  ChunkQueue queue;
  std::atomic<bool> result = true;
  std::thread sender([&] {
    result = queue.Send("never taken");
    queue.Close();
  });
  std::this_thread::sleep_for(20ms);
  queue.Abandon();
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(queue.WaitClosed(0ms));
  EXPECT_FALSE(queue.Send("after"));
}

}  // namespace
}  // namespace tester::transport
