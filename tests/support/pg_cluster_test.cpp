#include "tests/support/pg_cluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tester::testsupport {
namespace {

std::string Schema() {
  std::ifstream in(PgCluster::SchemaPath());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PgClusterTest, BothDsnFormsReachTheSchemaDatabase) {
  auto c = PgCluster::Shared();
  ASSERT_FALSE(c.err) << c.err.Text();
  for (const std::string& dsn : {c.value->Dsn(), c.value->Url()}) {
    SCOPED_TRACE(dsn);
    PGconn* conn = PQconnectdb(dsn.c_str());
    EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    EXPECT_STREQ(PQdb(conn), "tester");
    EXPECT_EQ(std::string(PQport(conn)), std::to_string(c.value->Port()));
    PQfinish(conn);
  }
  auto tables = c.value->QueryValue(
      "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
      "WHERE table_schema = 'public'");
  ASSERT_FALSE(tables.err) << tables.err.Text();
  EXPECT_EQ(tables.value,
            "file_chunks,files,problem_revision_heads,problem_revisions,problem_statements,"
            "problem_test_chunks,problem_test_data,problems,revision_files,testgroups,tests,users");
}

TEST(PgClusterTest, NewDatabasesAreSeparateAndTheSchemaLoadsTwice) {
  auto c = PgCluster::Shared();
  ASSERT_FALSE(c.err) << c.err.Text();
  auto a = c.value->NewDatabase();
  auto b = c.value->NewDatabase();
  ASSERT_FALSE(a.err) << a.err.Text();
  ASSERT_FALSE(b.err) << b.err.Text();
  ASSERT_NE(a.value, b.value);
  ASSERT_FALSE(c.value->Exec("INSERT INTO users (user_id, role) VALUES (1, 1)", a.value));
  EXPECT_EQ(c.value->QueryValue("SELECT count(*) FROM users", b.value).value, "0");

  auto err = c.value->Exec(Schema(), a.value);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(c.value->QueryValue("SELECT count(*) FROM users", a.value).value, "1");
}

TEST(PgClusterTest, RestartKeepsPortAndData) {
  auto c = PgCluster::Shared();
  ASSERT_FALSE(c.err) << c.err.Text();
  auto db = c.value->NewDatabase();
  ASSERT_FALSE(db.err) << db.err.Text();
  ASSERT_FALSE(c.value->Exec("INSERT INTO users (user_id, role) VALUES (5, 2)", db.value));
  const int port = c.value->Port();
  auto err = c.value->Restart();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(c.value->Port(), port);
  EXPECT_EQ(c.value->QueryValue("SELECT role FROM users WHERE user_id = 5", db.value).value, "2");

  ASSERT_FALSE(c.value->Stop());
  EXPECT_TRUE(c.value->Exec("SELECT 1"));
  ASSERT_FALSE(c.value->StartAgain());
  EXPECT_FALSE(c.value->Exec("SELECT 1"));
}

TEST(PgClusterTest, OwnClusterIsRemovedByItsDestructor) {
  auto c = PgCluster::Start();
  ASSERT_FALSE(c.err) << c.err.Text();
  const std::string dir = c.value->Dir();
  const std::string dsn = c.value->Dsn();
  ASSERT_TRUE(std::filesystem::exists(dir));
  c.value.reset();
  EXPECT_FALSE(std::filesystem::exists(dir));
  PGconn* conn = PQconnectdb(dsn.c_str());
  EXPECT_NE(PQstatus(conn), CONNECTION_OK);
  PQfinish(conn);
}

// A process that dies without running destructors still leaves nothing behind.
TEST(PgClusterDeathTest, WatchdogCleansUpAfterACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again in a new process: it must find the parent's
  // marker path in the environment.
  if (std::getenv("PGCLUSTER_CRASH_MARKER") == nullptr) {
    const auto path =
        std::filesystem::temp_directory_path() / ("pgcluster-crash-" + std::to_string(getpid()));
    setenv("PGCLUSTER_CRASH_MARKER", path.c_str(), 1);
  }
  const std::string marker = std::getenv("PGCLUSTER_CRASH_MARKER");
  EXPECT_DEATH(
      {
        auto c = PgCluster::Start();
        if (c.err) {
          std::fprintf(stderr, "start: %s\n", c.err.Text().c_str());
          std::_Exit(3);
        }
        std::ofstream(marker) << c.value->Dir() << "\n" << c.value->Dsn();
        std::abort();
      },
      "^$");
  std::ifstream in(marker);
  std::string dir, dsn;
  std::getline(in, dir);
  std::getline(in, dsn);
  std::filesystem::remove(marker);
  ASSERT_FALSE(dir.empty());
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {  // the watchdog runs asynchronously
    gone = !std::filesystem::exists(dir);
    if (!gone) usleep(50 * 1000);
  }
  EXPECT_TRUE(gone) << dir;
  PGconn* conn = PQconnectdb(dsn.c_str());
  EXPECT_NE(PQstatus(conn), CONNECTION_OK);
  PQfinish(conn);
}

}  // namespace
}  // namespace tester::testsupport
