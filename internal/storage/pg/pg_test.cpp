#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/storage/pg/placeholders.h"
#include "internal/storage/pg/pool.h"
#include "tests/support/pg_test_fixture.h"

namespace tester::storage::pg {
namespace {

using namespace std::chrono_literals;
using testsupport::PgDatabaseTest;

TEST(RewritePlaceholdersTest, NumbersPlaceholdersOutsideLiterals) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
    int params;
  };
  const Case cases[] = {
      {"none", "SELECT 1", "SELECT 1", 0},
      {"in order", "UPDATE t SET a=?,b=? WHERE id=?", "UPDATE t SET a=$1,b=$2 WHERE id=$3", 3},
      {"adjacent", "VALUES (?,?)", "VALUES ($1,$2)", 2},
      {"past nine", "?,?,?,?,?,?,?,?,?,?", "$1,$2,$3,$4,$5,$6,$7,$8,$9,$10", 10},
      {"string literal", "SELECT '?', ?", "SELECT '?', $1", 1},
      {"doubled quote", "SELECT 'it''s ?', ?", "SELECT 'it''s ?', $1", 1},
      {"escape string", "SELECT E'\\'?', ?", "SELECT E'\\'?', $1", 1},
      {"backslash in plain string", "SELECT 'a\\', ?", "SELECT 'a\\', $1", 1},
      {"quoted identifier", "SELECT \"a?\"\"b\" FROM t WHERE x=?",
       "SELECT \"a?\"\"b\" FROM t WHERE x=$1", 1},
      {"dollar quoted", "SELECT $$?$$, $q$ ? $$ ? $q$, ?", "SELECT $$?$$, $q$ ? $$ ? $q$, $1", 1},
      {"numbered parameter stays", "SELECT $1, ?", "SELECT $1, $1", 1},
      {"line comment", "SELECT ? -- why?\n, ?", "SELECT $1 -- why?\n, $2", 2},
      {"nested block comment", "SELECT /* a /* ? */ ? */ ?", "SELECT /* a /* ? */ ? */ $1", 1},
      {"dollar inside identifier", "SELECT a$b$, ?", "SELECT a$b$, $1", 1},
      {"unterminated literal", "SELECT '?", "SELECT '?", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rewritten r = RewritePlaceholders(c.in);
    EXPECT_EQ(r.sql, c.out);
    EXPECT_EQ(r.params, c.params);
  }
}

TEST(ParseTest, Timestamps) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    sys_time<nanoseconds> instant;
    std::int32_t offset;
  };
  const auto base = sys_days(2024y / March / 1) + 12h;
  const Case cases[] = {
      {"utc", "2024-03-01 12:00:00+00", true, base, 0},
      {"plus hours", "2024-03-01 15:00:00+03", true, base, 3 * 3600},
      {"minus with minutes", "2024-03-01 06:30:00-05:30", true, base, -(5 * 3600 + 1800)},
      {"seconds in offset", "2024-03-01 12:00:00+00:00:15", true, base - 15s, 15},
      {"milliseconds", "2024-03-01 12:00:00.123+00", true, base + 123ms, 0},
      {"microseconds", "2024-03-01 12:00:00.000001+00", true, base + 1us, 0},
      {"without zone is utc", "2024-03-01 12:00:00.5", true, base + 500ms, 0},
      {"date only", "2024-03-01", true, sys_days(2024y / March / 1), 0},
      {"late but representable", "2200-01-01 00:00:00+00", true, sys_days(year(2200) / 1 / 1), 0},
      {"beyond what the record holds", "10000-01-01 00:00:00+00", false, {}, 0},
      {"before what the record holds", "1600-01-01 00:00:00+00", false, {}, 0},
      // Years that a 16-bit year would wrap into the range the record holds.
      {"year 32768", "32768-03-01 12:00:00+00", false, {}, 0},
      {"year 67560 (2024 after wrapping)", "67560-03-01 12:00:00+00", false, {}, 0},
      {"year 65536", "65536-01-01", false, {}, 0},
      {"seven digits", "1002024-03-01 12:00:00+00", false, {}, 0},
      {"largest postgres year", "294276-12-31 23:59:59.999999+00", false, {}, 0},
      {"year 2262 past the limit", "2262-04-12 00:00:00+00", false, {}, 0},
      {"bc", "0044-03-15 12:00:00+00 BC", false, {}, 0},
      {"infinity", "infinity", false, {}, 0},
      {"bad day", "2023-02-29 00:00:00+00", false, {}, 0},
      {"empty fraction", "2024-03-01 12:00:00.+00", false, {}, 0},
      {"garbage after", "2024-03-01 12:00:00+00x", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseTimestamp(c.text);
    EXPECT_EQ(!r.err, c.ok) << r.err.Text();
    if (c.ok && !r.err) {
      EXPECT_EQ(r.value.instant, c.instant);
      EXPECT_EQ(r.value.offsetSeconds, c.offset);
    }
  }
}

TEST(ParseTest, Int32) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t value;
  };
  const Case cases[] = {{"0", true, 0},
                        {"-2147483648", true, INT32_MIN},
                        {"2147483647", true, INT32_MAX},
                        {"2147483648", false, 0},
                        {"-2147483649", false, 0},
                        {"99999999999999999999", false, 0},
                        {"1.5", false, 0},
                        {"", false, 0},
                        {"12a", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseInt32(c.text);
    EXPECT_EQ(!r.err, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.value, c.value);
    }
  }
}

class PoolTest : public PgDatabaseTest {
 protected:
  void SetUp() override {
    PgDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    pool_ = OpenPool(dsn_);
  }
  static std::shared_ptr<Pool> OpenPool(const std::string& dsn, Options options = {}) {
    auto p = Pool::Open(dsn, options);
    EXPECT_FALSE(p.err) << p.err.Text();
    return p.value;
  }
  // Backends of this test's database other than the asking one.
  int Backends(std::string_view extraCondition = "true") {
    return std::stoi(Value("SELECT count(*) FROM pg_stat_activity WHERE datname = '" + db_ +
                           "' AND pid <> pg_backend_pid() AND " + std::string(extraCondition)));
  }

  std::shared_ptr<Pool> pool_;
};

TEST(PoolOpenTest, ChecksTheConnectionStringWithoutConnecting) {
  EXPECT_FALSE(Pool::Open("host=127.0.0.1 port=1 dbname=x").err);
  EXPECT_FALSE(Pool::Open("postgres://u@127.0.0.1:1/x").err);
  auto bad = Pool::Open("host=127.0.0.1 nonsense");
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Text(), "missing \"=\" after \"nonsense\" in connection info string");
  EXPECT_TRUE(Pool::Open("host=x bogus_option=1").err);
}

TEST(PoolOpenTest, PingOfAnAbsentServerGivesLibpqsMessage) {
  // Port 1 (tcpmux) is privileged and unused: the connection is refused.
  auto p = Pool::Open("host=127.0.0.1 port=1 dbname=x user=x");
  ASSERT_FALSE(p.err);
  auto err = p.value->Ping(Context());
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::Find<ServerError>(err), nullptr);
  const std::string text = err.Text();
  EXPECT_EQ(text.rfind("connection to server at \"127.0.0.1\", port 1 failed:", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(p.value->GetStats().open, 0);
}

TEST_F(PoolTest, BindsValuesAndReadsNulls) {
  ASSERT_FALSE(pool_->Ping(Context()));
  const std::string evil = "x'); DROP TABLE users; --?";
  auto r = pool_->QueryRow(Context(), "SELECT ?::text, ?::int, ?::int, ?::bool, '?' AS q", evil,
                           std::optional<int>(), std::optional<int>(7), true);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.Value(0, 0), evil);
  EXPECT_EQ(r.value.Value(0, 1), std::nullopt);
  EXPECT_EQ(r.value.Value(0, 2), "7");
  EXPECT_EQ(r.value.Value(0, 3), "t");
  EXPECT_EQ(r.value.Value(0, 4), "?");
  EXPECT_EQ(Value("SELECT count(*) FROM users"), "0");  // the table is still there

  auto n =
      pool_->Exec(Context(), "INSERT INTO users (user_id, role) VALUES (?, ?), (?, ?)", 1, 2, 3, 0);
  ASSERT_FALSE(n.err) << n.err.Text();
  EXPECT_EQ(n.value, 2);
  auto ret = pool_->QueryRow(Context(),
                             "INSERT INTO problems (name, description, time_limit, memory_limit)\n"
                             "VALUES (?, ?, ?, ?)\nRETURNING id",
                             "n", "d", 1, 2);
  ASSERT_FALSE(ret.err) << ret.err.Text();
  EXPECT_EQ(ret.value.Value(0, 0), "1");

  auto mismatch = pool_->Query(Context(), "SELECT ?, ?", 1);
  ASSERT_TRUE(mismatch.err);
  EXPECT_EQ(mismatch.err.Text(), "pg: statement has 2 placeholders but 1 arguments were given");
}

// Bytes go as they are, NULs and every other byte value included, beside text parameters
// and NULLs; prepared or not, on the pool or in a transaction.
TEST_F(PoolTest, BindsBytesInBinaryForm) {
  std::string all;
  for (int i = 0; i < 3 * 256; ++i) all.push_back(static_cast<char>(i % 256));
  const std::string hexOfAll = [&] {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char b : all) h += {kDigits[b >> 4], kDigits[b & 15]};
    return h;
  }();
  constexpr std::string_view kSql =
      "SELECT encode(?::bytea, 'hex'), octet_length(?::bytea), ?::text, ?::bytea IS NULL";
  for (bool prepare : {true, false}) {
    SCOPED_TRACE(prepare ? "prepared" : "unprepared");
    auto pool = OpenPool(dsn_, {.prepareStatements = prepare});
    for (int round = 0; round < 2; ++round) {  // the second runs the prepared statement
      auto r = pool->QueryRow(Context(), kSql, Bytes{all}, Bytes{""}, "a\\x00 text",
                              std::optional<Bytes>());
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(r.value.Value(0, 0), hexOfAll);
      EXPECT_EQ(r.value.Value(0, 1), "0");
      EXPECT_EQ(r.value.Value(0, 2), "a\\x00 text");
      EXPECT_EQ(r.value.Value(0, 3), "t");
    }
    auto tx = pool->Begin();
    ASSERT_FALSE(tx.err) << tx.err.Text();
    auto r = tx.value->QueryRow(Context(), "SELECT encode(?, 'hex')", Bytes{all});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.Value(0, 0), hexOfAll);
    EXPECT_FALSE(tx.value->Commit());
  }
}

// A COPY keeps its transaction's connection to itself, stores what it was sent, in any split,
// once it ends; one that cannot go on (refused data, its context ended) takes its
// transaction with it, and the pool goes on with other connections.
TEST_F(PoolTest, CopyFromStoresItsRowsInItsTransaction) {
  ASSERT_FALSE(pool_->Exec(Context(), "CREATE TABLE copied (id int PRIMARY KEY, note text)").err);
  auto count = [&] { return Value("SELECT count(*) FROM copied"); };
  {
    SCOPED_TRACE("committed, rows split across calls");
    auto tx = pool_->Begin();
    ASSERT_FALSE(tx.err) << tx.err.Text();
    ASSERT_FALSE(tx.value->CopyFrom(Context(), "COPY copied (id, note) FROM STDIN"));
    auto during = tx.value->Query(Context(), "SELECT 1");
    ASSERT_TRUE(during.err);
    EXPECT_EQ(during.err.Text(), "pg: a COPY is in progress on this connection");
    for (std::string_view part : {"1\tone\n2\ttw", "o\n", "3\t\\N\n"}) {
      ASSERT_FALSE(tx.value->CopyData(Context(), part));
    }
    auto rows = tx.value->EndCopy(Context());
    ASSERT_FALSE(rows.err) << rows.err.Text();
    EXPECT_EQ(rows.value, 3);
    EXPECT_EQ(count(), "0");  // not yet committed
    auto seen =
        tx.value->QueryRow(Context(), "SELECT string_agg(note, ',' ORDER BY id) FROM copied");
    ASSERT_FALSE(seen.err) << seen.err.Text();
    EXPECT_EQ(seen.value.Value(0, 0), "one,two");
    ASSERT_FALSE(tx.value->Commit());
    EXPECT_EQ(count(), "3");
  }
  {
    SCOPED_TRACE("refused row");
    auto tx = pool_->Begin();
    ASSERT_FALSE(tx.err) << tx.err.Text();
    ASSERT_FALSE(tx.value->CopyFrom(Context(), "COPY copied (id, note) FROM STDIN"));
    ASSERT_FALSE(tx.value->CopyData(Context(), "4\tfour\n1\tagain\n"));
    auto rows = tx.value->EndCopy(Context());
    ASSERT_TRUE(rows.err);
    const auto* se = errors::Find<ServerError>(rows.err);
    ASSERT_NE(se, nullptr) << rows.err.Text();
    EXPECT_EQ(se->sqlstate(), "23505");
    EXPECT_TRUE(tx.value->Commit());  // the server rolls the failed transaction back
  }
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "context cancelled in the middle" : "rolled back in the middle");
    auto tx = pool_->Begin();
    ASSERT_FALSE(tx.err) << tx.err.Text();
    Context ctx;
    auto [callCtx, cancelCall] = ctx.WithCancel();
    ASSERT_FALSE(tx.value->CopyFrom(callCtx, "COPY copied (id, note) FROM STDIN"));
    ASSERT_FALSE(tx.value->CopyData(callCtx, "5\tfive\n"));
    if (cancel) {
      cancelCall();
      EXPECT_TRUE(errors::Is(tx.value->CopyData(callCtx, "6\tsix\n"), ErrCanceled));
      EXPECT_TRUE(tx.value->Commit());
    } else {
      EXPECT_FALSE(tx.value->Rollback());
    }
    EXPECT_EQ(count(), "3");
  }
  // Every connection given up was closed; the pool still serves.
  EXPECT_EQ(pool_->Exec(Context(), "SELECT 1").err, nullptr);
  EXPECT_EQ(Value("SELECT count(*) FROM copied"), "3");
  auto plain = pool_->Exec(Context(), "COPY copied FROM STDIN");
  ASSERT_TRUE(plain.err);
  EXPECT_EQ(plain.err.Text(), "pg: COPY FROM STDIN is supported through Tx::CopyFrom only");
}

TEST_F(PoolTest, ErrorsTellServerRefusalsAndMissingRows) {
  Exec("INSERT INTO users (user_id, role) VALUES (1, 1)");
  auto dup = pool_->Exec(Context(), "INSERT INTO users (user_id, role) VALUES (?, ?)", 1, 1);
  ASSERT_TRUE(dup.err);
  const auto* se = errors::Find<ServerError>(dup.err);
  ASSERT_NE(se, nullptr) << dup.err.Text();
  EXPECT_EQ(se->sqlstate(), "23505");
  EXPECT_EQ(se->message(), "duplicate key value violates unique constraint \"users_pkey\"");
  EXPECT_EQ(se->fields().constraint, "users_pkey");
  EXPECT_EQ(se->fields().table, "users");
  EXPECT_EQ(se->fields().detail, "Key (user_id)=(1) already exists.");
  EXPECT_EQ(dup.err.Text(),
            "ERROR: duplicate key value violates unique constraint \"users_pkey\" (SQLSTATE "
            "23505)");

  auto none = pool_->QueryRow(Context(), "SELECT * FROM users WHERE user_id = ?", 2);
  EXPECT_TRUE(none.err == ErrNoRows) << none.err.Text();
  EXPECT_EQ(none.err.Text(), "no rows in result set");
  auto many = pool_->Query(Context(), "SELECT * FROM users WHERE user_id = ?", 2);
  EXPECT_FALSE(many.err);
  EXPECT_EQ(many.value.RowCount(), 0);

  // The connection survives a refused statement and is reused.
  EXPECT_FALSE(pool_->Ping(Context()));
  EXPECT_EQ(pool_->GetStats().opened, 1);
}

struct Rec {
  std::optional<std::int32_t> a;
  std::optional<std::string> b;
  std::optional<models::Time> t;
};

TEST_F(PoolTest, RowMapperClaimsEveryColumnAndChecksRanges) {
  static const auto mapper =
      RowMapper<Rec>().Int32("a", &Rec::a).Text("b", &Rec::b).Timestamp("t", &Rec::t);
  struct Case {
    const char* name;
    const char* sql;
    bool ok;
    Rec want;
  };
  const Case cases[] = {
      {"all set",
       "SELECT 5 AS a, 'x' AS b, '2024-03-01 12:00:00+00'::timestamptz AS t",
       true,
       {5, "x",
        models::Time{
            std::chrono::sys_days(std::chrono::year(2024) / 3 / 1) + std::chrono::hours(12), 0}}},
      {"nulls stay absent",
       "SELECT NULL::int AS a, NULL::text AS b, NULL::timestamptz AS t",
       true,
       {}},
      {"missing column stays absent", "SELECT 1 AS a", true, {1, {}, {}}},
      {"unknown column", "SELECT 1 AS a, 2 AS extra", false, {}},
      {"beyond 32 bits", "SELECT 2147483648::bigint AS a", false, {}},
      {"below 32 bits", "SELECT (-2147483649)::bigint AS a", false, {}},
      {"wide type, narrow value", "SELECT 2147483647::bigint AS a", true, {INT32_MAX, {}, {}}},
      {"not a timestamp", "SELECT 'soon' AS t", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = pool_->QueryRow(Context(), c.sql);
    ASSERT_FALSE(rows.err) << rows.err.Text();
    auto rec = mapper.Scan(rows.value);
    EXPECT_EQ(!rec.err, c.ok) << rec.err.Text();
    EXPECT_EQ(errors::Find<ServerError>(rec.err), nullptr);
    if (c.ok && !rec.err) {
      EXPECT_EQ(rec.value.a, c.want.a);
      EXPECT_EQ(rec.value.b, c.want.b);
      EXPECT_EQ(rec.value.t, c.want.t);
    }
  }
}

TEST_F(PoolTest, TimestampsKeepTheSessionsOffset) {
  auto kolkata = OpenPool(dsn_ + " options='-c TimeZone=Asia/Kolkata'");
  auto r = kolkata->QueryRow(Context(),
                             "SELECT '2024-03-01 12:00:00+00'::timestamptz, "
                             "'2024-03-01 12:00:00'::timestamp");
  ASSERT_FALSE(r.err) << r.err.Text();
  auto withZone = ParseTimestamp(*r.value.Value(0, 0));
  auto without = ParseTimestamp(*r.value.Value(0, 1));
  ASSERT_FALSE(withZone.err || without.err);
  EXPECT_EQ(*r.value.Value(0, 0), "2024-03-01 17:30:00+05:30");
  EXPECT_EQ(withZone.value.offsetSeconds, 5 * 3600 + 1800);
  EXPECT_EQ(withZone.value.instant, without.value.instant);
  EXPECT_EQ(without.value.offsetSeconds, 0);
}

TEST_F(PoolTest, ManyThreadsShareAndReuseConnections) {
  constexpr int kThreads = 24;
  constexpr int kPerThread = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = pool_->QueryRow(Context(), "SELECT ?::int + ?::int", t, i);
        if (r.err || r.value.Value(0, 0) != std::to_string(t + i)) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const auto stats = pool_->GetStats();
  EXPECT_GE(stats.opened, 1);
  EXPECT_LE(stats.opened, kThreads);
  EXPECT_EQ(stats.open, stats.opened);
  EXPECT_EQ(stats.idle, stats.open);
  EXPECT_EQ(Backends(), stats.open);
}

TEST_F(PoolTest, CloseRefusesNewStatementsAndClosesConnectionsWhenReturned) {
  auto tx = pool_->Begin();
  ASSERT_FALSE(tx.err) << tx.err.Text();
  ASSERT_FALSE(pool_->Ping(Context()));  // a second, idle connection
  ASSERT_EQ(pool_->GetStats().open, 2);

  pool_->Close();
  EXPECT_EQ(pool_->GetStats().open, 1);  // the idle one is gone at once
  EXPECT_TRUE(pool_->Query(Context(), "SELECT 1").err == ErrPoolClosed);
  EXPECT_TRUE(pool_->Ping(Context()) == ErrPoolClosed);
  EXPECT_TRUE(pool_->Begin().err == ErrPoolClosed);
  EXPECT_TRUE(tx.value->Query(Context(), "SELECT 1").err == ErrPoolClosed);

  EXPECT_FALSE(tx.value->Rollback());
  EXPECT_EQ(pool_->GetStats().open, 0);
  EXPECT_EQ(Backends(), 0);
}

TEST_F(PoolTest, DoneContextEndsTheRunningStatementAndThePoolStaysHealthy) {
  struct Case {
    const char* name;
    errors::Err want;
    // Makes the context; may start a thread that cancels it (joined by the test).
    std::function<Context(std::thread&)> make;
  };
  const Case cases[] = {
      {"deadline", ErrContextDeadlineExceeded,
       [](std::thread&) { return Context().WithDeadline(Context::Clock::now() + 200ms); }},
      {"cancel", ErrCanceled,
       [](std::thread& th) {
         auto [ctx, cancel] = Context().WithCancel();
         th = std::thread([cancel = cancel] {
           std::this_thread::sleep_for(200ms);
           cancel();
         });
         return ctx;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread canceller;
    const Context ctx = c.make(canceller);
    const auto start = std::chrono::steady_clock::now();
    auto r = pool_->Query(ctx, "SELECT pg_sleep(?)", 30);
    const auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(errors::Is(r.err, c.want)) << r.err.Text();
    EXPECT_EQ(errors::Find<ServerError>(r.err), nullptr);
    EXPECT_LT(took, 10s);  // far below the 30 s the statement asked for
    EXPECT_EQ(Backends("query LIKE '%pg_sleep%' AND state = 'active'"), 0);

    auto next = pool_->QueryRow(Context(), "SELECT 1");
    EXPECT_FALSE(next.err) << next.err.Text();
    EXPECT_EQ(pool_->GetStats().opened, 1);  // the same connection, drained and reused
  }

  // A context that is done already: nothing is sent, no connection is needed.
  auto fresh = OpenPool(dsn_);
  auto [done, cancel] = Context().WithCancel();
  cancel();
  EXPECT_TRUE(fresh->Query(done, "SELECT 1").err == ErrCanceled);
  EXPECT_EQ(fresh->GetStats().opened, 0);
}

TEST_F(PoolTest, TransactionsCommitRollBackAndOutliveACancelledStatement) {
  {
    auto tx = pool_->Begin();
    ASSERT_FALSE(tx.err) << tx.err.Text();
    ASSERT_FALSE(
        tx.value->Exec(Context(), "INSERT INTO users (user_id, role) VALUES (?, 1)", 1).err);
    EXPECT_EQ(Value("SELECT count(*) FROM users"), "0");  // not visible before the commit
    EXPECT_FALSE(tx.value->Commit());
    EXPECT_TRUE(tx.value->Commit() == ErrTxDone);
  }
  {
    auto tx = pool_->Begin();
    ASSERT_FALSE(tx.err);
    ASSERT_FALSE(
        tx.value->Exec(Context(), "INSERT INTO users (user_id, role) VALUES (?, 1)", 2).err);
    EXPECT_FALSE(tx.value->Rollback());
  }
  {
    auto tx = pool_->Begin();  // dropped unfinished: rolled back
    ASSERT_FALSE(tx.err);
    ASSERT_FALSE(
        tx.value->Exec(Context(), "INSERT INTO users (user_id, role) VALUES (?, 1)", 3).err);
  }
  {
    // The statement is bound to its context, the commit is not; a failed transaction does
    // not commit.
    auto tx = pool_->Begin();
    ASSERT_FALSE(tx.err);
    auto r = tx.value->Exec(Context().WithDeadline(Context::Clock::now() + 100ms),
                            "SELECT pg_sleep(30)");
    EXPECT_TRUE(errors::Is(r.err, ErrContextDeadlineExceeded)) << r.err.Text();
    auto commit = tx.value->Commit();
    EXPECT_TRUE(commit);
  }
  EXPECT_EQ(Value("SELECT string_agg(user_id::text, ',') FROM users"), "1");
  EXPECT_EQ(pool_->GetStats().opened, 1);
  EXPECT_EQ(pool_->GetStats().idle, 1);
}

// Every new connection runs onConnect before its first statement, on the pool and in a
// transaction alike; one that fails it is given up and counts no longer.
TEST_F(PoolTest, EveryNewConnectionRunsTheConnectStatement) {
  auto pool = OpenPool(dsn_, Options{.onConnect = "SET jit = off"});
  auto tx = pool->Begin();
  ASSERT_FALSE(tx.err) << tx.err.Text();
  auto inTx = tx.value->QueryRow(Context(), "SELECT current_setting('jit')");
  ASSERT_FALSE(inTx.err) << inTx.err.Text();
  EXPECT_EQ(inTx.value.Value(0, 0), "off");
  // A second connection while the first is taken.
  auto onPool = pool->QueryRow(Context(), "SELECT current_setting('jit')");
  ASSERT_FALSE(onPool.err) << onPool.err.Text();
  EXPECT_EQ(onPool.value.Value(0, 0), "off");
  EXPECT_EQ(pool->GetStats().opened, 2);

  auto bad = OpenPool(dsn_, Options{.onConnect = "SET no_such_setting = 1"});
  auto failed = bad->Query(Context(), "SELECT 1");
  ASSERT_TRUE(failed.err);
  EXPECT_NE(failed.err.Text().find("no_such_setting"), std::string::npos) << failed.err.Text();
  EXPECT_EQ(bad->GetStats().open, 0);
}

// Connections left idle past the idle timeout are closed down to the floor, the next time a
// connection is given back; busy ones and the floor stay.
TEST_F(PoolTest, IdleConnectionsAboveTheFloorAreClosedAfterTheTimeout) {
  auto pool = OpenPool(dsn_, Options{.idleTimeout = 300ms, .minIdle = 1});
  std::vector<std::unique_ptr<Tx>> held;
  for (int i = 0; i < 4; ++i) {
    auto tx = pool->Begin();
    ASSERT_FALSE(tx.err) << tx.err.Text();
    held.push_back(std::move(tx.value));
  }
  for (auto& tx : held) ASSERT_FALSE(tx->Commit());
  held.clear();
  EXPECT_EQ(pool->GetStats().idle, 4);
  ASSERT_FALSE(pool->Query(Context(), "SELECT 1").err);
  EXPECT_EQ(pool->GetStats().open, 4);  // none was idle long enough yet

  std::this_thread::sleep_for(400ms);
  ASSERT_FALSE(pool->Query(Context(), "SELECT 1").err);
  EXPECT_EQ(pool->GetStats().open, 1);
  EXPECT_EQ(pool->GetStats().idle, 1);
  // A closed connection's server process leaves pg_stat_activity once it has exited, a moment
  // after the pool closed its end.
  const char* kOthers =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid()";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Value(kOthers) != "1" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Value(kOthers), "1");
}

TEST_F(PoolTest, StatementsArePreparedOncePerConnection) {
  struct Case {
    const char* name;
    bool prepare;
    const char* want;
  };
  for (const Case& c : {Case{"prepared", true, "1"}, Case{"unprepared", false, "0"}}) {
    SCOPED_TRACE(c.name);
    auto pool = OpenPool(dsn_, Options{.prepareStatements = c.prepare});
    auto tx = pool->Begin();
    ASSERT_FALSE(tx.err);
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(tx.value->Query(Context(), "SELECT ?::int AS x", i).err);
    }
    auto n = tx.value->QueryRow(Context(),
                                "SELECT count(*) FROM pg_prepared_statements WHERE statement = ?",
                                "SELECT $1::int AS x");
    ASSERT_FALSE(n.err) << n.err.Text();
    EXPECT_EQ(n.value.Value(0, 0), c.want);
  }

  // A table that changes under a prepared statement does not break the statement.
  ASSERT_FALSE(pool_->Query(Context(), "SELECT * FROM users").err);
  Exec("ALTER TABLE users ADD COLUMN extra int");
  auto after = pool_->Query(Context(), "SELECT * FROM users");
  ASSERT_FALSE(after.err) << after.err.Text();
  EXPECT_EQ(after.value.ColumnCount(), 4);
}

// Needs the shared cluster to itself for a moment: restarts it.
TEST_F(PoolTest, ServerRestartCostsAtMostOneFailurePerStaleConnection) {
  constexpr int kConns = 4;
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kConns; ++i) {
      threads.emplace_back([&] { (void)pool_->Query(Context(), "SELECT pg_sleep(0.3)"); });
    }
    for (auto& t : threads) t.join();
  }
  ASSERT_EQ(pool_->GetStats().idle, kConns);

  struct Case {
    const char* name;
    std::function<errors::Err()> bounce;
  };
  const Case cases[] = {
      {"fast restart", [&] { return cluster_->Restart(); }},
      {"crash and start",
       [&] {
         if (auto err = cluster_->Stop()) return err;
         return cluster_->StartAgain();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int idleBefore = pool_->GetStats().idle;
    auto err = c.bounce();
    ASSERT_FALSE(err) << err.Text();
    int failures = 0;
    for (int i = 0; i < 2 * kConns; ++i) {
      auto r = pool_->QueryRow(Context(), "SELECT count(*) FROM users");
      if (r.err) ++failures;
    }
    EXPECT_LE(failures, idleBefore);
    auto last = pool_->QueryRow(Context(), "SELECT 1");
    EXPECT_FALSE(last.err) << last.err.Text();
    EXPECT_LE(pool_->GetStats().open, idleBefore);
  }
}

// A server that stopped taking writes after the connection chose it (a demoted primary):
// the refusal is the server's own error, the connection is not pooled again, and the next
// statement runs on a new one. CheckWritable tells the same apart without a write.
TEST_F(PoolTest, ReadOnlyServerCostsItsConnection) {
  struct Case {
    const char* name;
    std::function<errors::Err()> probe;
    std::string wantText;
  };
  const Case cases[] = {
      {"write refused",
       [&] {
         return pool_->Exec(Context(), "INSERT INTO users (user_id, role) VALUES (?, ?)", 7, 1).err;
       },
       "ERROR: cannot execute INSERT in a read-only transaction (SQLSTATE 25006)"},
      {"health check", [&] { return pool_->CheckWritable(Context()); }, ErrNotWritable.Text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(pool_->CheckWritable(Context()));
    // One connection in the pool, made read-only as a demoted server would be.
    ASSERT_EQ(pool_->GetStats().idle, 1);
    auto set = pool_->Exec(Context(), "SET default_transaction_read_only = on");
    ASSERT_FALSE(set.err) << set.err.Text();
    const std::int64_t opened = pool_->GetStats().opened;
    const errors::Err err = c.probe();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.wantText);
    EXPECT_EQ(pool_->GetStats().open, 0);
    auto again = pool_->Exec(Context(), "INSERT INTO users (user_id, role) VALUES (?, ?)", 8, 1);
    EXPECT_FALSE(again.err) << again.err.Text();
    EXPECT_EQ(pool_->GetStats().opened, opened + 1);
    Exec("DELETE FROM users");
  }
}

}  // namespace
}  // namespace tester::storage::pg
