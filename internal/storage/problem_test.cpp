#include "internal/storage/problem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/storage/pg/errors.h"
#include "internal/storage/pool_test_fixture.h"

namespace tester::storage {
namespace {

using namespace std::chrono_literals;
using models::Problem;
using models::TestGroupData;

class ProblemStorageTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (HasFatalFailure()) return;
    storage_ = NewProblemStorage(pool_);
    // Keep the three sequences apart, so that a mixed-up id shows.
    Exec(
        "SELECT setval('problems_id_seq', 10), setval('testgroups_id_seq', 100), "
        "setval('tests_id_seq', 1000)");
  }
  static Problem Sample(std::string name = "A+B") {
    Problem p;
    p.Name = std::move(name);
    p.Description = "\\section{Sum}";
    p.TimeLimit = 1000;
    p.MemoryLimit = 256;
    return p;
  }
  int Count(const std::string& sql) { return std::stoi(Value(sql)); }
  int Rows() {
    return Count(
        "SELECT (SELECT count(*) FROM problems) + (SELECT count(*) FROM testgroups) + "
        "(SELECT count(*) FROM tests)");
  }

  std::unique_ptr<ProblemStorage> storage_;
};

TEST_F(ProblemStorageTest, CreateWithoutGroupsThenRead) {
  const auto before = std::chrono::system_clock::now() - 1min;
  auto id = storage_->CreateProblem(Context(), Sample(), {});
  ASSERT_FALSE(id.err) << id.err.Text();
  EXPECT_EQ(id.value, 11);
  EXPECT_EQ(Rows(), 1);

  auto p = storage_->ReadProblemById(Context(), id.value);
  ASSERT_FALSE(p.err) << p.err.Text();
  EXPECT_EQ(p.value.Id, id.value);
  EXPECT_EQ(p.value.Name, "A+B");
  EXPECT_EQ(p.value.Description, "\\section{Sum}");
  EXPECT_EQ(p.value.TimeLimit, 1000);
  EXPECT_EQ(p.value.MemoryLimit, 256);
  ASSERT_TRUE(p.value.CreatedAt && p.value.UpdatedAt);
  EXPECT_GT(p.value.CreatedAt->instant, before);
  EXPECT_EQ(p.value.CreatedAt, p.value.UpdatedAt);
}

TEST_F(ProblemStorageTest, CreateWithGroupsLinksEveryRowToItsParent) {
  const std::vector<TestGroupData> groups = {{models::EachTestTS, 3},
                                             {models::CompleteGroupTS, 2},
                                             {models::EachTestTS, 0},
                                             {models::CompleteGroupTS, -1}};
  auto id = storage_->CreateProblem(Context(), Sample(), groups);
  ASSERT_FALSE(id.err) << id.err.Text();
  EXPECT_EQ(id.value, 11);  // the problem's id, not a group's (101...) or a test's (1001...)
  EXPECT_EQ(Value("SELECT string_agg(testing_strategy || ':' || (SELECT count(*) FROM tests t "
                  "WHERE t.testgroup_id = g.id), ',' ORDER BY g.id) FROM testgroups g "
                  "WHERE problem_id = 11"),
            "1:3,2:2,1:0,2:0");
  EXPECT_EQ(Count("SELECT count(*) FROM testgroups"), 4);
  EXPECT_EQ(Count("SELECT count(*) FROM tests"), 5);
}

TEST_F(ProblemStorageTest, AFailingInsertRollsEverythingBack) {
  // The third test of a group is refused by the server.
  Exec(R"sql(
    CREATE FUNCTION refuse_third_test() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF (SELECT count(*) FROM tests WHERE testgroup_id = NEW.testgroup_id) >= 2 THEN
        RAISE EXCEPTION USING ERRCODE = '23514', MESSAGE = 'too many tests';
      END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER refuse_third_test BEFORE INSERT ON tests
      FOR EACH ROW EXECUTE FUNCTION refuse_third_test())sql");
  struct Case {
    const char* name;
    Problem problem;
    std::vector<TestGroupData> groups;
    errors::Code code;
    std::string msg;
  };
  Problem nameless = Sample();
  nameless.Name.reset();
  const Case cases[] = {
      {"test insert",
       Sample(),
       {{models::EachTestTS, 1}, {models::EachTestTS, 3}},
       errors::ErrConflict,
       "too many tests"},
      {"group insert",
       Sample(),
       {{models::EachTestTS, 1}, {models::TestingStrategy(9), 1}},
       errors::ErrConflict,
       "new row for relation \"testgroups\" violates check constraint "
       "\"testgroups_testing_strategy_check\""},
      {"problem insert",
       nameless,
       {{models::EachTestTS, 1}},
       errors::ErrConflict,
       "null value in column \"name\" of relation \"problems\" violates not-null constraint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = storage_->CreateProblem(Context(), c.problem, c.groups);
    ASSERT_TRUE(id.err);
    EXPECT_EQ(id.value, 0);
    EXPECT_TRUE(errors::Is(id.err, c.code)) << id.err.Text();
    EXPECT_EQ(id.err.Text(), std::string(errors::String(c.code)) + ": " + c.msg);
    // The source is the statement's error joined with nothing (the rollback worked).
    const auto* layered = dynamic_cast<const errors::Error*>(id.err.get());
    ASSERT_NE(layered, nullptr);
    const auto members = layered->src().Unwrap();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_NE(errors::Find<pg::ServerError>(members[0]), nullptr);
    EXPECT_EQ(Rows(), 0);
  }
  EXPECT_EQ(pool_->GetStats().idle, 1);  // the connection went back, outside a transaction
}

TEST_F(ProblemStorageTest, ConcurrentCreationsKeepTheirOwnIds) {
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::vector<std::vector<std::int32_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id =
            storage_->CreateProblem(Context(), Sample(std::to_string(t) + "/" + std::to_string(i)),
                                    {{models::EachTestTS, 2}});
        ids[t].push_back(id.err ? 0 : id.value);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = std::to_string(ids[t][i]);
      SCOPED_TRACE(id);
      EXPECT_EQ(Value("SELECT name FROM problems WHERE id = " + id),
                std::to_string(t) + "/" + std::to_string(i));
      EXPECT_EQ(Value("SELECT count(*) FROM testgroups g JOIN tests t ON t.testgroup_id = g.id "
                      "WHERE g.problem_id = " +
                      id),
                "2");
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM testgroups"), kThreads * kEach);
}

TEST_F(ProblemStorageTest, MissingIdsAreNotFoundOnReadAndHarmlessOtherwise) {
  auto id = storage_->CreateProblem(Context(), Sample(), {{models::EachTestTS, 1}});
  ASSERT_FALSE(id.err);

  auto missing = storage_->ReadProblemById(Context(), 999);
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(errors::Is(missing.err, errors::ErrNotFound)) << missing.err.Text();
  EXPECT_EQ(missing.value, Problem{});

  Problem other = Sample("other");
  other.Id = 999;
  EXPECT_FALSE(storage_->UpdateProblem(Context(), other));
  EXPECT_FALSE(storage_->UpdateProblem(Context(), Sample("no id")));
  EXPECT_FALSE(storage_->DeleteProblem(Context(), 999));
  EXPECT_EQ(Value("SELECT name FROM problems"), "A+B");
  EXPECT_EQ(Rows(), 3);
}

TEST_F(ProblemStorageTest, UpdateRewritesTheFourColumnsAndDeleteCascades) {
  auto id = storage_->CreateProblem(Context(), Sample(), {{models::EachTestTS, 2}});
  ASSERT_FALSE(id.err);
  auto before = storage_->ReadProblemById(Context(), id.value);
  ASSERT_FALSE(before.err);

  Problem changed;
  changed.Id = id.value;
  changed.Name = "B";
  changed.Description = "";
  changed.TimeLimit = 0;
  changed.MemoryLimit = 64;
  ASSERT_FALSE(storage_->UpdateProblem(Context(), changed));
  auto after = storage_->ReadProblemById(Context(), id.value);
  ASSERT_FALSE(after.err);
  EXPECT_EQ(after.value.Name, "B");
  EXPECT_EQ(after.value.Description, "");
  EXPECT_EQ(after.value.TimeLimit, 0);
  EXPECT_EQ(after.value.MemoryLimit, 64);
  EXPECT_EQ(after.value.CreatedAt, before.value.CreatedAt);
  EXPECT_GT(after.value.UpdatedAt->instant, before.value.UpdatedAt->instant);

  changed.Name.reset();  // NULL, which the schema refuses
  auto err = storage_->UpdateProblem(Context(), changed);
  EXPECT_TRUE(errors::Is(err, errors::ErrConflict)) << err.Text();

  ASSERT_FALSE(storage_->DeleteProblem(Context(), id.value));
  EXPECT_EQ(Rows(), 0);
}

TEST_F(ProblemStorageTest, RowsThatDoNotFitTheRecord) {
  // The test's own database may loosen the schema to hold such rows.
  Exec(
      "ALTER TABLE problems ALTER COLUMN name DROP NOT NULL, "
      "ALTER COLUMN description DROP NOT NULL, ALTER COLUMN created_at DROP NOT NULL, "
      "ALTER COLUMN time_limit TYPE bigint, DROP CONSTRAINT problems_memory_limit_check; "
      "INSERT INTO problems (id, name, description, time_limit, memory_limit, created_at) "
      "VALUES (1, NULL, NULL, 5, 6, NULL), (2, 'big', 'd', 2147483648, 1, now()), "
      "(3, 'max', 'd', 2147483647, -2147483648, now())");
  struct Case {
    const char* name;
    std::int32_t id;
    bool ok;
  };
  for (const Case& c : {Case{"nulls", 1, true}, Case{"beyond 32 bits", 2, false},
                        Case{"at the 32-bit limits", 3, true}}) {
    SCOPED_TRACE(c.name);
    auto p = storage_->ReadProblemById(Context(), c.id);
    EXPECT_EQ(!p.err, c.ok) << p.err.Text();
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(p.err, errors::ErrUnknown)) << p.err.Text();
      EXPECT_EQ(p.value, Problem{});
    }
  }
  auto nulls = storage_->ReadProblemById(Context(), 1);
  EXPECT_FALSE(nulls.value.Name || nulls.value.Description || nulls.value.CreatedAt);
  EXPECT_EQ(nulls.value.TimeLimit, 5);
  EXPECT_TRUE(nulls.value.UpdatedAt);
  auto limits = storage_->ReadProblemById(Context(), 3);
  EXPECT_EQ(limits.value.TimeLimit, INT32_MAX);
  EXPECT_EQ(limits.value.MemoryLimit, INT32_MIN);

  Exec("ALTER TABLE problems ADD COLUMN author text");
  auto extra = storage_->ReadProblemById(Context(), 1);
  EXPECT_TRUE(errors::Is(extra.err, errors::ErrUnknown)) << extra.err.Text();
}

TEST_F(ProblemStorageTest, DeadlineEndsAStatementThatWaitsForALock) {
  auto id = storage_->CreateProblem(Context(), Sample(), {});
  ASSERT_FALSE(id.err);
  auto locker = pg::Pool::Open(dsn_);
  ASSERT_FALSE(locker.err);
  auto tx = locker.value->Begin();
  ASSERT_FALSE(tx.err);
  ASSERT_FALSE(tx.value->Exec(Context(), "LOCK TABLE problems IN ACCESS EXCLUSIVE MODE").err);

  const auto start = std::chrono::steady_clock::now();
  auto p =
      storage_->ReadProblemById(Context().WithDeadline(Context::Clock::now() + 200ms), id.value);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(p.err);
  EXPECT_TRUE(errors::Is(p.err, errors::ErrUnknown)) << p.err.Text();
  EXPECT_TRUE(errors::Is(p.err, ErrContextDeadlineExceeded)) << p.err.Text();

  ASSERT_FALSE(tx.value->Rollback());
  auto again = storage_->ReadProblemById(Context(), id.value);
  EXPECT_FALSE(again.err) << again.err.Text();
  EXPECT_EQ(pool_->GetStats().opened, 1);  // the cancelled statement's connection was kept
}

// A creation that has taken its id but not yet committed holds back the creations after it,
// so that no page shows a later problem before it: a listing that follows the tokens would
// pass its id and never list it.
TEST_F(ProblemStorageTest, ProblemsBecomeVisibleInIdOrder) {
  ASSERT_FALSE(storage_->FindTables(Context()));
  auto list = [&] {
    auto page = storage_->ListProblems(Context(), models::ProblemPageQuery{});
    EXPECT_FALSE(page.err) << page.err.Text();
    std::vector<std::string> names;
    for (const auto& p : page.value.Problems) names.push_back(p.Fields.Name.value_or(""));
    return names;
  };
  auto tx = pool_->Begin();
  ASSERT_FALSE(tx.err);
  auto first = InsertProblemRows(Context(), *tx.value, Sample("first"), {});
  ASSERT_FALSE(first.err) << first.err.Text();
  errors::Result<std::int32_t> second;
  std::thread later([&] { second = storage_->CreateProblem(Context(), Sample("second"), {}); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(list(), std::vector<std::string>{});
  ASSERT_FALSE(tx.value->Commit());
  later.join();
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_GT(second.value, first.value);
  EXPECT_EQ(list(), (std::vector<std::string>{"first", "second"}));
}

// The full view is read at one moment: while a problem is rewritten over and over (its
// statement and HTML always the same text), every read pairs the statement with its own
// HTML, and a problem deleted meanwhile is either whole or not found.
TEST_F(ProblemStorageTest, TheFullViewIsNeverTorn) {
  ASSERT_FALSE(storage_->FindTables(Context()));
  auto id = storage_->CreateProblem(Context(), Sample(), {{models::EachTestTS, 2}});
  ASSERT_FALSE(id.err);
  Problem start = Sample();
  start.Id = id.value;
  start.Description = "start";
  ASSERT_FALSE(storage_->UpdateProblem(Context(), start, "start"));
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      Problem p = Sample();
      p.Id = id.value;
      p.Description = std::to_string(i);
      ASSERT_FALSE(storage_->UpdateProblem(Context(), p, std::to_string(i)));
    }
  });
  int torn = 0, reads = 0;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto full = storage_->ReadFullProblem(Context(), id.value);
    ASSERT_FALSE(full.err) << full.err.Text();
    ++reads;
    if (full.value.first.Description != full.value.second.StatementHtml) ++torn;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";

  // Deleted while read: not found, or the whole problem with its groups.
  std::thread deleter([&] { (void)storage_->DeleteProblem(Context(), id.value); });
  for (int i = 0; i < 200; ++i) {
    auto full = storage_->ReadFullProblem(Context(), id.value);
    if (full.err) {
      EXPECT_TRUE(errors::Is(full.err, errors::ErrNotFound)) << full.err.Text();
      break;
    }
    EXPECT_EQ(full.value.second.Groups.size(), 1u);
    EXPECT_NE(full.value.second.StatementHtml, "");
  }
  deleter.join();
  EXPECT_TRUE(errors::Is(storage_->ReadFullProblem(Context(), id.value).err, errors::ErrNotFound));
}

// Counts the statements it runs on the queryer it wraps.
class CountingQueryer final : public pg::Queryer {
 public:
  explicit CountingQueryer(pg::Queryer& inner) : inner_(inner) {}
  errors::Result<pg::Rows> Run(const Context& ctx, std::string_view sql, std::vector<pg::Arg> args,
                               pg::ResultFormat format) override {
    ++statements;
    return inner_.Run(ctx, sql, std::move(args), format);
  }
  int statements = 0;

 private:
  pg::Queryer& inner_;
};

// A creation costs two statements for the problem (its id's turn and its row) and two per
// group, however many tests.
TEST_F(ProblemStorageTest, TheTestsOfAGroupAreInsertedByOneStatement) {
  auto tx = pool_->Begin();
  ASSERT_FALSE(tx.err);
  CountingQueryer counting(*tx.value);
  auto id = InsertProblemRows(Context(), counting, Sample(),
                              {{models::EachTestTS, 5000}, {models::CompleteGroupTS, 3}});
  ASSERT_FALSE(id.err) << id.err.Text();
  EXPECT_EQ(counting.statements, 2 + 2 * 2);
  ASSERT_FALSE(tx.value->Commit());
  EXPECT_EQ(Value("SELECT string_agg(n::text, ',' ORDER BY g) FROM (SELECT testgroup_id g, "
                  "count(*) n FROM tests GROUP BY 1) c"),
            "5000,3");
}

// The storing of a creation without a deadline of its own is bounded by the transaction
// timeout: one held up in the database fails and leaves nothing behind.
TEST_F(ProblemStorageTest, TheStoringOfACreationIsBoundedInTime) {
  auto bounded = pg::Pool::Open(dsn_, pg::Options{.transactionTimeout = 1s});
  ASSERT_FALSE(bounded.err);
  auto storage = NewProblemStorage(bounded.value);
  Exec(R"sql(
    CREATE FUNCTION slow_tests() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN PERFORM pg_sleep(30); RETURN NULL; END $$;
    CREATE TRIGGER slow_tests AFTER INSERT ON tests
      FOR EACH STATEMENT EXECUTE FUNCTION slow_tests())sql");
  const auto start = std::chrono::steady_clock::now();
  auto id = storage->CreateProblem(Context(), Sample(), {{models::EachTestTS, 2}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_TRUE(id.err);
  EXPECT_TRUE(errors::Is(id.err, ErrContextDeadlineExceeded)) << id.err.Text();
  EXPECT_EQ(Rows(), 0);
}

}  // namespace
}  // namespace tester::storage
