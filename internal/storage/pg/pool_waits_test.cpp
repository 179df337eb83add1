// What bounds every wait of the pool when the path to the server stalls: a cancelled
// statement, a transaction's control statements, a connect, and a capped pool under a burst.
// A TCP proxy in front of the test's cluster plays the stalled path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/storage/pg/pool.h"
#include "tests/support/pg_test_fixture.h"
#include "tests/support/tcp_proxy.h"

namespace tester::storage::pg {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// What a 2-core machine under load may add to a bound.
constexpr auto kMargin = 2s;

class PoolWaitsTest : public testsupport::PgDatabaseTest {
 protected:
  void SetUp() override {
    PgDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    auto proxy = testsupport::TcpProxy::Start(cluster_->Port());
    ASSERT_FALSE(proxy.err) << proxy.err.Text();
    proxy_ = std::move(proxy.value);
  }
  void TearDown() override {
    if (proxy_) Thaw();
  }

  // The test database through the proxy.
  std::string ProxiedDsn(const std::string& extra = "") const {
    return "host=127.0.0.1 port=" + std::to_string(proxy_->Port()) + " dbname=" + db_ +
           " user=postgres " + extra;
  }
  std::shared_ptr<Pool> OpenPool(Options options = {}, const std::string& extra = "") {
    auto p = Pool::Open(ProxiedDsn(extra), options);
    EXPECT_FALSE(p.err) << p.err.Text();
    return p.value;
  }

 public:  // for the cases' steps
  // Freezes the proxy, and thaws it again after `after` whatever the test does, so that a
  // wait that nothing bounds fails the test instead of hanging it.
  void FreezeFor(std::chrono::milliseconds after) {
    Thaw();
    proxy_->Freeze();
    thawed_ = false;
    thawer_ = std::thread([this, after] {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, after, [this] { return thawed_; });
      proxy_->Thaw();
    });
  }

 protected:
  void Thaw() {
    {
      std::lock_guard lock(mu_);
      thawed_ = true;
    }
    cv_.notify_all();
    if (thawer_.joinable()) thawer_.join();
    proxy_->Thaw();
  }
  // After a stall: every connection ends up idle or gone, statements run again, and none is
  // hit by a late cancel.
  static void ExpectHealthy(Pool& pool) {
    const auto until = SteadyClock::now() + kCancelDrain + kMargin;
    while (pool.GetStats().open != pool.GetStats().idle && SteadyClock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(pool.GetStats().open, pool.GetStats().idle);
    for (int i = 0; i < 5; ++i) {
      auto r =
          pool.Query(Context().WithDeadline(Context::Clock::now() + 10s), "SELECT pg_sleep(0.05)");
      EXPECT_FALSE(r.err) << r.err.Text();
    }
  }
  static std::chrono::milliseconds Since(SteadyClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  }

  std::unique_ptr<testsupport::TcpProxy> proxy_;
  std::thread thawer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool thawed_ = true;  // guarded by mu_
};

TEST_F(PoolWaitsTest, AStatementEndsAtItsDeadlineWhateverTheCancelDoes) {
  struct Case {
    const char* name;
    const char* sql;
    std::chrono::milliseconds stall;  // how long the path stays frozen after the call
    std::int64_t wantOpened;          // 1: the connection came back to the pool; 2: it was dropped
  };
  const Case cases[] = {
      {"a short statement, the path back in time", "SELECT 1", 0ms, 1},
      {"a long statement, the path back in time", "SELECT pg_sleep(30)", 0ms, 1},
      // The cancel could now reach the server at any moment: the connection must not be
      // used again.
      {"the path back too late", "SELECT pg_sleep(30)", kCancelDrain + 500ms, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = OpenPool();
    ASSERT_FALSE(pool->Ping(Context()));
    FreezeFor(20s);
    const auto start = SteadyClock::now();
    auto r = pool->Query(Context().WithDeadline(Context::Clock::now() + 500ms), c.sql);
    const auto took = Since(start);
    EXPECT_TRUE(errors::Is(r.err, ErrContextDeadlineExceeded)) << r.err.Text();
    EXPECT_LT(took, 500ms + kMargin);
    std::this_thread::sleep_for(c.stall);
    Thaw();
    ExpectHealthy(*pool);
    EXPECT_EQ(pool->GetStats().opened, c.wantOpened);
  }
}

TEST_F(PoolWaitsTest, TransactionControlEndsAtTheTransactionTimeLimit) {
  struct Case {
    const char* name;
    bool pooledConnection;  // a connection idle in the pool before the stall
    // Runs the step that stalls; gives its error.
    std::function<errors::Err(Pool&, PoolWaitsTest&)> stall;
    bool commitUnknown;
  };
  const Case cases[] = {
      {"begin with its connect", false,
       [](Pool& pool, PoolWaitsTest& t) {
         t.FreezeFor(8s);
         return pool.Begin().err;
       },
       false},
      {"begin on a pooled connection", true,
       [](Pool& pool, PoolWaitsTest& t) {
         t.FreezeFor(8s);
         return pool.Begin().err;
       },
       false},
      {"commit", true,
       [](Pool& pool, PoolWaitsTest& t) {
         auto tx = pool.Begin();
         if (tx.err) return tx.err;
         if (auto r = tx.value->Exec(Context(), "INSERT INTO users (user_id, role) VALUES (7, 1)");
             r.err) {
           return r.err;
         }
         t.FreezeFor(8s);
         return tx.value->Commit();
       },
       true},
      {"rollback", true,
       [](Pool& pool, PoolWaitsTest& t) {
         auto tx = pool.Begin();
         if (tx.err) return tx.err;
         t.FreezeFor(8s);
         return tx.value->Rollback();
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = OpenPool(Options{.transactionTimeout = 1s});
    if (c.pooledConnection) {
      ASSERT_FALSE(pool->Ping(Context()));
    }
    const auto start = SteadyClock::now();
    const errors::Err err = c.stall(*pool, *this);
    const auto took = Since(start);
    EXPECT_TRUE(errors::Is(err, ErrTxTimeout)) << err.Text();
    EXPECT_EQ(errors::Is(err, ErrCommitUnknown), c.commitUnknown) << err.Text();
    EXPECT_LT(took, 1s + kMargin);
    Thaw();
    ExpectHealthy(*pool);
  }
}

TEST_F(PoolWaitsTest, AConnectThatGetsNoAnswerEndsAtConnectTimeout) {
  struct Case {
    const char* name;
    const char* dsnExtra;
    const char* env;  // PGCONNECT_TIMEOUT, or null
    const char* want;
  };
  const Case cases[] = {
      {"connection string", "connect_timeout=2", nullptr, "timeout expired"},
      {"one second counts as two", "connect_timeout=1", nullptr, "timeout expired"},
      {"environment", "", "2", "timeout expired"},
      {"not a number", "connect_timeout=soon", nullptr,
       "invalid integer value \"soon\" for connection option \"connect_timeout\""},
  };
  proxy_->Freeze();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env != nullptr) ::setenv("PGCONNECT_TIMEOUT", c.env, 1);
    auto pool = OpenPool({}, c.dsnExtra);
    const auto start = SteadyClock::now();
    // The deadline only keeps a connect that nothing else bounds from hanging the test.
    const errors::Err err = pool->Ping(Context().WithDeadline(Context::Clock::now() + 12s));
    const auto took = Since(start);
    ::unsetenv("PGCONNECT_TIMEOUT");
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_LT(took, 2s + kMargin);
    EXPECT_EQ(pool->GetStats().open, 0);
  }
  proxy_->Thaw();
}

// A loopback port whose accept queue is full: the kernel drops every SYN, as on the way to a
// dead host.
class DeadHost {
 public:
  DeadHost() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 0) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    // The one connection a backlog of 0 admits fills the queue.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    port_ = ntohs(a.sin_port);
  }
  ~DeadHost() {
    ::close(filler_);
    ::close(listen_);
  }
  DeadHost(const DeadHost&) = delete;
  DeadHost& operator=(const DeadHost&) = delete;
  int Port() const { return port_; }  // 0 when it could not be set up

 private:
  int listen_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST_F(PoolWaitsTest, AConnectThatTimesOutGoesOnToTheNextHost) {
  DeadHost dead;
  ASSERT_NE(dead.Port(), 0);
  struct Case {
    const char* name;
    int secondPort;
    const char* want;  // in the error; null: connected
  };
  const Case cases[] = {
      {"a live host after the dead one", cluster_->Port(), nullptr},
      {"a refusing host after the dead one", 1, "port 1 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hosts = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(dead.Port()) + "," +
                              std::to_string(c.secondPort);
    auto pool = Pool::Open(hosts + " dbname=" + db_ + " user=postgres connect_timeout=2");
    ASSERT_FALSE(pool.err) << pool.err.Text();
    const auto start = SteadyClock::now();
    const errors::Err err = pool.value->Ping(Context().WithDeadline(Context::Clock::now() + 12s));
    EXPECT_LT(Since(start), 2s + kMargin);
    if (c.want == nullptr) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
      EXPECT_NE(err.Text().find("port " + std::to_string(dead.Port()) + " failed: timeout expired"),
                std::string::npos)
          << err.Text();
    }
  }
}

TEST_F(PoolWaitsTest, ACappedPoolHoldsItsCapUnderABurstOfBlockedReads) {
  constexpr int kCap = 10;
  constexpr int kReads = 150;
  auto locker = Pool::Open(dsn_);
  ASSERT_FALSE(locker.err);
  auto lock = locker.value->Begin();
  ASSERT_FALSE(lock.err) << lock.err.Text();
  ASSERT_FALSE(lock.value->Exec(Context(), "LOCK TABLE users IN ACCESS EXCLUSIVE MODE").err);

  auto pool = OpenPool(Options{.maxConns = kCap});
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kReads; ++i) {
    readers.emplace_back([&] {
      auto r = pool->Query(Context().WithDeadline(Context::Clock::now() + 30s),
                           "SELECT count(*) FROM users");
      if (r.err) {
        failures.fetch_add(1);
        ADD_FAILURE() << r.err.Text();
      }
      done.fetch_add(1);
    });
  }
  // Every reader is blocked by the lock or waiting for a connection.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(pool->GetStats().open, kCap);
  const std::string others =
      "pid <> " + std::to_string(std::stoi(Value("SELECT pid FROM pg_locks WHERE mode = "
                                                 "'AccessExclusiveLock' AND granted LIMIT 1")));
  auto backends = cluster_->QueryValue("SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                                           db_ + "' AND " + others + " AND pid <> pg_backend_pid()",
                                       db_);
  ASSERT_FALSE(backends.err) << backends.err.Text();
  EXPECT_EQ(std::stoi(backends.value), kCap);

  // A statement that waits for a connection still ends at its own deadline.
  const auto start = SteadyClock::now();
  auto late = pool->Query(Context().WithDeadline(Context::Clock::now() + 300ms), "SELECT 1");
  EXPECT_TRUE(errors::Is(late.err, ErrContextDeadlineExceeded)) << late.err.Text();
  EXPECT_LT(Since(start), 300ms + kMargin);

  ASSERT_FALSE(lock.value->Commit());
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(pool->GetStats().opened, kCap);
}

}  // namespace
}  // namespace tester::storage::pg
