// A creation whose COMMIT never gets an answer: the database waits for a synchronous standby
// that is gone. The creation fails at the transaction time limit, and is logged with the
// problem's id, because the row may exist after all.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "internal/lib/logging/logging.h"
#include "internal/storage/pg/errors.h"
#include "internal/storage/pg/pool.h"
#include "internal/storage/problem.h"
#include "tests/support/pg_test_fixture.h"

namespace tester::storage {
namespace {

using namespace std::chrono_literals;

class CaptureSink final : public logging::Sink {
 public:
  errors::Err Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    return nullptr;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Changes the cluster's configuration: the standby setting is put back at the end.
class CommitUnknownTest : public testsupport::PgDatabaseTest {
 protected:
  void TearDown() override {
    if (cluster_ != nullptr) {
      SetStandbyNames("DEFAULT");
    }
  }
  // ALTER SYSTEM runs alone, outside any transaction block.
  void SetStandbyNames(const std::string& value) {
    auto err = cluster_->Exec("ALTER SYSTEM SET synchronous_standby_names = " + value);
    EXPECT_FALSE(err) << err.Text();
    err = cluster_->Exec("SELECT pg_reload_conf()");
    EXPECT_FALSE(err) << err.Text();
  }
  // Waits until new sessions see the setting.
  void WaitForStandbyNames(const std::string& want) {
    for (int i = 0; i < 500; ++i) {
      auto v = cluster_->QueryValue("SHOW synchronous_standby_names", db_);
      if (!v.err && v.value == want) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "synchronous_standby_names never became " << want;
  }
};

TEST_F(CommitUnknownTest, ACommitWithoutAnswerFailsAtTheTimeLimitAndIsLogged) {
  // Commits in this database wait for the standby; the rest of the cluster does not.
  Exec("ALTER DATABASE " + db_ + " SET synchronous_commit = on");
  SetStandbyNames("'gone'");
  WaitForStandbyNames("gone");

  auto pool = pg::Pool::Open(dsn_, pg::Options{.transactionTimeout = 1s});
  ASSERT_FALSE(pool.err);
  auto sink = std::make_shared<CaptureSink>();
  logging::Logger::Options logOptions;
  logOptions.sink = sink;
  logging::Logger logger(logging::Preset::Prod, logOptions);
  auto storage = NewProblemStorage(pool.value, &logger);

  models::Problem problem;
  problem.Name = "maybe";
  problem.Description = "x";
  problem.TimeLimit = 1000;
  problem.MemoryLimit = 256;
  const auto start = std::chrono::steady_clock::now();
  auto created = storage->CreateProblem(Context(), problem, {});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(created.err);
  EXPECT_EQ(created.value, 0);
  EXPECT_TRUE(errors::Is(created.err, errors::ErrUnknown)) << created.err.Text();
  EXPECT_TRUE(errors::Is(created.err, pg::ErrCommitUnknown)) << created.err.Text();
  EXPECT_LT(took, 3s);

  // The id the insert returned, in the log.
  const std::string id = Value("SELECT last_value FROM problems_id_seq");
  const std::string log = sink->Text();
  EXPECT_NE(log.find("\"msg\":\"commit outcome unknown\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"problem_id\":\"" + id + "\""), std::string::npos) << log;

  // Once the standby question goes away the waiting commit completes: the row exists
  // although the creation failed, which is why it is logged.
  SetStandbyNames("DEFAULT");
  std::string rows;
  for (int i = 0; i < 500 && rows != "1"; ++i) {
    std::this_thread::sleep_for(10ms);
    rows = Value("SELECT count(*) FROM problems WHERE name = 'maybe'");
  }
  EXPECT_EQ(rows, "1");
}

}  // namespace
}  // namespace tester::storage
