// GoogleTest fixture for storage tests: a fresh database with the schema (see
// PgDatabaseTest) and a pool open on it.
#pragma once

#include <memory>

#include "internal/storage/pg/pool.h"
#include "tests/support/pg_test_fixture.h"

namespace tester::storage {

class PoolTest : public testsupport::PgDatabaseTest {
 protected:
  void SetUp() override {
    PgDatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    auto p = pg::Pool::Open(dsn_);
    ASSERT_FALSE(p.err) << p.err.Text();
    pool_ = p.value;
  }

  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace tester::storage
