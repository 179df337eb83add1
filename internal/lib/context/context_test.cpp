#include "internal/lib/context/context.h"

#include <gtest/gtest.h>

#include <atomic>

namespace tester {
namespace {

TEST(ContextTest, BackgroundIsNeverDone) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.Deadline());
  EXPECT_EQ(ctx.Value("user"), nullptr);
}

TEST(ContextTest, ChildrenSeeParentsValuesAndCancellation) {
  auto [parent, cancel] = Context().WithCancel();
  Context child = parent.WithValue("user", 7).WithValue("other", std::string("x"));
  ASSERT_NE(child.Value("user"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*child.Value("user")), 7);
  EXPECT_EQ(parent.Value("user"), nullptr);
  EXPECT_FALSE(child.Done());
  cancel();
  EXPECT_TRUE(errors::Is(child.Err(), ErrCanceled));
}

TEST(ContextTest, DeadlinesAndCancelSources) {
  const auto now = Context::Clock::now();
  Context past = Context()
                     .WithDeadline(now + std::chrono::hours(1))
                     .WithDeadline(now - std::chrono::seconds(1));
  EXPECT_EQ(*past.Deadline(), now - std::chrono::seconds(1));
  EXPECT_TRUE(errors::Is(past.Err(), ErrContextDeadlineExceeded));

  std::atomic<bool> flag = false;
  Context sourced = Context().WithCancelSource([&flag] { return flag.load(); });
  EXPECT_FALSE(sourced.Done());
  flag = true;
  EXPECT_TRUE(errors::Is(sourced.Err(), ErrCanceled));
}

}  // namespace
}  // namespace tester
