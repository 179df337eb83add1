#include "internal/storage/errhandling.h"

#include <gtest/gtest.h>

#include "internal/lib/context/context.h"
#include "internal/storage/pg/pool.h"
#include "internal/storage/pool_test_fixture.h"

namespace tester::storage {
namespace {

void ExpectStorageError(const errors::Err& got, const errors::Err& src, errors::Code code,
                        const std::string& msg) {
  const auto* e = dynamic_cast<const errors::Error*>(got.get());
  ASSERT_NE(e, nullptr) << got.Text();
  EXPECT_EQ(e->layer(), errors::LayerStorage);
  EXPECT_EQ(e->code(), code) << got.Text();
  EXPECT_EQ(e->msg(), msg);
  EXPECT_TRUE(e->src() == src);
  EXPECT_EQ(got.Text(), std::string(errors::String(code)) + ": " + msg);
}

class HandlePgErrTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (HasFatalFailure()) return;
    Exec(
        "INSERT INTO problems (id, name, description, time_limit, memory_limit) "
        "VALUES (1, 'a', 'b', 1, 1); "
        "INSERT INTO testgroups (problem_id, testing_strategy) VALUES (1, 1); "
        "INSERT INTO users (user_id, role) VALUES (1, 1); "
        "CREATE TABLE restricted (problem_id int REFERENCES problems ON DELETE RESTRICT); "
        "INSERT INTO restricted VALUES (1)");
  }
  // The error of a statement that must fail.
  errors::Err Fail(const std::string& sql) {
    auto r = pool_->Exec(Context(), sql);
    EXPECT_TRUE(r.err) << sql;
    return r.err;
  }
};

TEST_F(HandlePgErrTest, TranslatesRealServerErrors) {
  // statement_timeout makes the server cancel a statement itself (SQLSTATE 57014).
  auto impatient = pg::Pool::Open(dsn_ + " options='-c statement_timeout=50'");
  ASSERT_FALSE(impatient.err);
  struct Case {
    const char* name;
    std::string sql;
    errors::Code code;
    std::string msg;
    bool impatient = false;
  };
  const Case cases[] = {
      {"unique", "INSERT INTO users (user_id, role) VALUES (1, 2)", errors::ErrConflict,
       "duplicate key value violates unique constraint \"users_pkey\""},
      {"not null", "INSERT INTO users (user_id, role) VALUES (2, NULL)", errors::ErrConflict,
       "null value in column \"role\" of relation \"users\" violates not-null constraint"},
      {"foreign key on insert",
       "INSERT INTO testgroups (problem_id, testing_strategy) VALUES (99, 1)", errors::ErrConflict,
       "insert or update on table \"testgroups\" violates foreign key constraint "
       "\"testgroups_problem_id_fkey\""},
      {"foreign key forbids the delete", "DELETE FROM problems WHERE id = 1", errors::ErrConflict,
       "update or delete on table \"problems\" violates foreign key constraint "
       "\"restricted_problem_id_fkey\" on table \"restricted\""},
      {"check", "INSERT INTO users (user_id, role) VALUES (3, 7)", errors::ErrConflict,
       "new row for relation \"users\" violates check constraint \"users_role_check\""},
      {"syntax", "SELEC 1", errors::ErrUnimplemented, "unimplemented error"},
      {"undefined table", "SELECT * FROM nowhere", errors::ErrUnimplemented, "unimplemented error"},
      {"cancelled by the server", "SELECT pg_sleep(5)", errors::ErrUnimplemented,
       "unimplemented error", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = (c.impatient ? impatient.value : pool_)->Exec(Context(), c.sql);
    ASSERT_TRUE(r.err);
    ExpectStorageError(handlePgErr(r.err), r.err, c.code, c.msg);
  }
}

TEST_F(HandlePgErrTest, EveryTranslatedSqlstateRaisedByTheServer) {
  struct Case {
    const char* sqlstate;
    errors::Code code;
  };
  const Case cases[] = {
      {"23000", errors::ErrConflict},      {"23001", errors::ErrConflict},
      {"23502", errors::ErrConflict},      {"23503", errors::ErrConflict},
      {"23505", errors::ErrConflict},      {"23514", errors::ErrConflict},
      {"23P01", errors::ErrConflict},      {"02000", errors::ErrNotFound},
      {"02001", errors::ErrNotFound},      {"23P02", errors::ErrUnimplemented},
      {"40001", errors::ErrUnimplemented}, {"02002", errors::ErrUnimplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sqlstate);
    const std::string msg = std::string("raised ") + c.sqlstate;
    auto err = Fail("DO $$ BEGIN RAISE EXCEPTION USING ERRCODE = '" + std::string(c.sqlstate) +
                    "', MESSAGE = '" + msg + "'; END $$");
    ExpectStorageError(handlePgErr(err), err, c.code,
                       c.code == errors::ErrUnimplemented ? "unimplemented error" : msg);
  }
}

TEST_F(HandlePgErrTest, FindsTheServerErrorInsideWrappedAndJoinedErrors) {
  const errors::Err unique = Fail("INSERT INTO users (user_id, role) VALUES (1, 2)");
  const errors::Err syntax = Fail("SELEC 1");
  const errors::Err plain = errors::New("connection lost");
  const std::string uniqueMsg = "duplicate key value violates unique constraint \"users_pkey\"";
  struct Case {
    const char* name;
    errors::Err err;
    errors::Code code;
    std::string msg;
  };
  const Case cases[] = {
      {"wrapped", errors::Wrap(unique, "insert"), errors::ErrConflict, uniqueMsg},
      {"statement error and failed rollback", errors::Join({unique, plain}), errors::ErrConflict,
       uniqueMsg},
      {"server error second", errors::Join({plain, unique}), errors::ErrConflict, uniqueMsg},
      {"first server error wins", errors::Join({syntax, unique}), errors::ErrUnimplemented,
       "unimplemented error"},
      {"depth first", errors::Join({errors::Wrap(errors::Join({plain, unique}), "a"), syntax}),
       errors::ErrConflict, uniqueMsg},
      {"inside a layered error", errors::StorageError(unique, errors::ErrInternal, "earlier"),
       errors::ErrConflict, uniqueMsg},
      {"no rows", pg::ErrNoRows, errors::ErrNotFound, "no rows in result set"},
      {"no rows, wrapped", errors::Join({errors::Wrap(pg::ErrNoRows, "read")}), errors::ErrNotFound,
       "no rows in result set"},
      {"plain", plain, errors::ErrUnknown, "unexpected error from postgres"},
      {"context deadline", ErrContextDeadlineExceeded, errors::ErrUnknown,
       "unexpected error from postgres"},
      {"pool closed", pg::ErrPoolClosed, errors::ErrUnknown, "unexpected error from postgres"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStorageError(handlePgErr(c.err), c.err, c.code, c.msg);
  }
}

TEST(HandlePgErrNoServerTest, RefusedConnectionIsUnknown) {
  auto pool = pg::Pool::Open("host=127.0.0.1 port=1 dbname=x user=x");
  ASSERT_FALSE(pool.err);
  auto r = pool.value->Query(Context(), "SELECT 1");
  ASSERT_TRUE(r.err);
  ExpectStorageError(handlePgErr(r.err), r.err, errors::ErrUnknown,
                     "unexpected error from postgres");
}

}  // namespace
}  // namespace tester::storage
