#include "internal/lib/rego/builtins/call_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/lib/rego/rego.h"

namespace tester::rego {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Generous bound for "ended early": far below the 30 s the waits would otherwise take, and
// far above what a loaded 2-core machine needs.
constexpr auto kPromptly = std::chrono::seconds(5);

Context DeadlineIn(milliseconds d) { return Context().WithDeadline(Context::Clock::now() + d); }

// A resolver that blocks until released, standing in for a DNS server that never answers.
// Its state is shared with the lookup threads, which the lookups abandon and which may still
// be waking up after the resolver has gone.
class HangingResolver {
 public:
  ~HangingResolver() { Release(); }
  bi::Resolver Get() {
    return [state = state_](const std::string&) {
      state->calls.fetch_add(1);
      std::unique_lock<std::mutex> lock(state->mu);
      state->cv.wait(lock, [&] { return state->released; });
      return bi::HostAddresses{{"192.0.2.1"}, ""};
    };
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->released = true;
    }
    state_->cv.notify_all();
  }
  int calls() const { return state_->calls.load(); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;  // guarded by mu
    std::atomic<int> calls{0};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(CallWaitTest, SleepEndsWithTheCall) {
  EXPECT_FALSE(bi::SleepWithinCall(nullptr, milliseconds(1)));
  const Context background;
  EXPECT_FALSE(bi::SleepWithinCall(&background, milliseconds(1)));

  const Context soon = DeadlineIn(milliseconds(30));
  auto start = Clock::now();
  errors::Err e = bi::SleepWithinCall(&soon, std::chrono::seconds(30));
  EXPECT_LT(Clock::now() - start, kPromptly);
  EXPECT_TRUE(errors::Is(e, ErrContextDeadlineExceeded)) << (e ? e.Text() : "no error");

  auto [cancellable, cancel] = Context().WithCancel();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(30));
    cancel();
  });
  start = Clock::now();
  e = bi::SleepWithinCall(&cancellable, std::chrono::seconds(30));
  canceller.join();
  EXPECT_LT(Clock::now() - start, kPromptly);
  EXPECT_TRUE(errors::Is(e, ErrCanceled)) << (e ? e.Text() : "no error");
}

TEST(CallWaitTest, LookupIsAbandonedWhenTheCallEnds) {
  HangingResolver hanging;
  const Context soon = DeadlineIn(milliseconds(30));
  bi::HostAddresses got;
  auto start = Clock::now();
  errors::Err e = bi::LookupWithinCall(&soon, "example.test", hanging.Get(), &got);
  EXPECT_LT(Clock::now() - start, kPromptly);
  EXPECT_TRUE(errors::Is(e, ErrContextDeadlineExceeded)) << (e ? e.Text() : "no error");
  EXPECT_EQ(hanging.calls(), 1);

  // A call that is over does not start a lookup at all.
  e = bi::LookupWithinCall(&soon, "example.test", hanging.Get(), &got);
  EXPECT_TRUE(errors::Is(e, ErrContextDeadlineExceeded));
  EXPECT_EQ(hanging.calls(), 1);
}

TEST(CallWaitTest, LookupAnswersWithinTheCall) {
  const Context background;
  bi::HostAddresses got;
  auto answer = [](const std::string& host) {
    return host == "known.test" ? bi::HostAddresses{{"192.0.2.7", "2001:db8::7"}, ""}
                                : bi::HostAddresses{{}, "no such host"};
  };
  ASSERT_FALSE(bi::LookupWithinCall(&background, "known.test", answer, &got));
  EXPECT_EQ(got.addrs, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  ASSERT_FALSE(bi::LookupWithinCall(nullptr, "unknown.test", answer, &got));
  EXPECT_EQ(got.error, "no such host");
}

TEST(CallWaitTest, AbandonedLookupsAreBounded) {
  HangingResolver hanging;
  // Calls that end at once until every place holds a hung lookup (on a loaded machine a
  // call may be over before its lookup starts, and then it takes no place).
  const auto fillBy = Clock::now() + kPromptly;
  while (hanging.calls() < static_cast<int>(bi::kMaxLookupsInFlight) && Clock::now() < fillBy) {
    const Context call = DeadlineIn(milliseconds(1));
    bi::HostAddresses got;
    (void)bi::LookupWithinCall(&call, "example.test", hanging.Get(), &got);
  }
  ASSERT_EQ(hanging.calls(), static_cast<int>(bi::kMaxLookupsInFlight));
  // With a deadline of its own, so that a fault here fails the test instead of hanging it.
  const Context probe = DeadlineIn(kPromptly);
  bi::HostAddresses got;
  errors::Err e = bi::LookupWithinCall(&probe, "example.test", hanging.Get(), &got);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "too many lookups in flight");
  hanging.Release();
  // Once the hung lookups finish, their places are free again.
  const Context background;
  auto deadline = Clock::now() + kPromptly;
  auto answer = [](const std::string&) { return bi::HostAddresses{{"192.0.2.1"}, ""}; };
  while (bi::LookupWithinCall(&background, "example.test", answer, &got) &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(got.addrs, std::vector<std::string>{"192.0.2.1"});
}

// Through the engine: the evaluation fails with the call's own error, strict or not.
TEST(CallWaitTest, PolicySleepEndsWithTheCall) {
  auto q = Prepare({}, "test.sleep(\"30s\")");
  ASSERT_FALSE(q.err) << q.err.Text();
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    EvalOptions eo;
    eo.strictBuiltinErrors = strict;
    auto start = Clock::now();
    auto rs = q.value.Eval(DeadlineIn(milliseconds(50)), Value(), eo);
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_TRUE(errors::Is(rs.err, ErrContextDeadlineExceeded))
        << (rs.err ? rs.err.Text() : "no error");

    auto [cancellable, cancel] = Context().WithCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(milliseconds(30));
      cancel();
    });
    start = Clock::now();
    rs = q.value.Eval(cancellable, Value(), eo);
    canceller.join();
    EXPECT_LT(Clock::now() - start, kPromptly);
    EXPECT_TRUE(errors::Is(rs.err, ErrCanceled)) << (rs.err ? rs.err.Text() : "no error");
  }
  // Without a deadline the sleep is whole.
  auto rs = Prepare({}, "test.sleep(\"1ms\")").value.Eval(Context(), Value());
  EXPECT_FALSE(rs.err);
  EXPECT_EQ(rs.value.size(), 1u);
}

}  // namespace
}  // namespace tester::rego
