// GoogleTest fixture: every test gets a fresh database with the schema, in the cluster shared
// by the test binary.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pg_cluster.h"

namespace tester::testsupport {

class PgDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shared = PgCluster::Shared();
    ASSERT_FALSE(shared.err) << shared.err.Text();
    cluster_ = shared.value;
    auto db = cluster_->NewDatabase();
    ASSERT_FALSE(db.err) << db.err.Text();
    db_ = db.value;
    dsn_ = cluster_->Dsn(db_);
  }

  // Runs SQL in this test's database; fails the test on error.
  void Exec(std::string_view sql) {
    auto err = cluster_->Exec(sql, db_);
    ASSERT_FALSE(err) << err.Text();
  }
  // The first value of the first row in this test's database ("" on error, which fails it).
  std::string Value(std::string_view sql) {
    auto r = cluster_->QueryValue(sql, db_);
    EXPECT_FALSE(r.err) << r.err.Text();
    return r.value;
  }

  PgCluster* cluster_ = nullptr;
  std::string db_;
  std::string dsn_;
};

}  // namespace tester::testsupport
