#include "internal/storage/user.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/storage/pool_test_fixture.h"

namespace tester::storage {
namespace {

using models::User;

User MakeUser(std::optional<std::int32_t> id, std::optional<models::Role> role,
              std::optional<models::Time> updatedAt = std::nullopt) {
  User u;
  u.UserId = id;
  u.Role = role;
  u.UpdatedAt = updatedAt;
  return u;
}

class UserStorageTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    if (HasFatalFailure()) return;
    storage_ = NewUserStorage(pool_);
  }
  std::unique_ptr<UserStorage> storage_;
};

TEST_F(UserStorageTest, CreateThenReadLeavesUpdatedAtToTheSchema) {
  const auto longAgo = models::Time{std::chrono::sys_days(std::chrono::year(2001) / 1 / 1), 0};
  ASSERT_FALSE(storage_->CreateUser(Context(), MakeUser(42, models::RoleModerator, longAgo)));
  auto u = storage_->ReadUserById(Context(), 42);
  ASSERT_FALSE(u.err) << u.err.Text();
  EXPECT_EQ(u.value.UserId, 42);
  EXPECT_EQ(u.value.Role, models::RoleModerator);
  ASSERT_TRUE(u.value.UpdatedAt);
  EXPECT_GT(u.value.UpdatedAt->instant, std::chrono::system_clock::now() - std::chrono::hours(1));

  auto missing = storage_->ReadUserById(Context(), 43);
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(errors::Is(missing.err, errors::ErrNotFound)) << missing.err.Text();
  EXPECT_EQ(missing.value, User{});
}

TEST_F(UserStorageTest, RefusedInsertsAreConflicts) {
  ASSERT_FALSE(storage_->CreateUser(Context(), MakeUser(1, models::RoleAdmin)));
  struct Case {
    const char* name;
    User user;
  };
  const Case cases[] = {
      {"duplicate", MakeUser(1, models::RoleParticipant)},
      {"no user id", MakeUser(std::nullopt, models::RoleParticipant)},
      {"no role", MakeUser(2, std::nullopt)},
      {"role out of range", MakeUser(3, models::Role(7))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = storage_->CreateUser(Context(), c.user);
    EXPECT_TRUE(errors::Is(err, errors::ErrConflict)) << err.Text();
  }
}

TEST_F(UserStorageTest, StoredRolesAreGivenUnchecked) {
  Exec("ALTER TABLE users ALTER COLUMN role DROP NOT NULL, DROP CONSTRAINT users_role_check");
  ASSERT_FALSE(storage_->CreateUser(Context(), MakeUser(1, std::nullopt)));
  ASSERT_FALSE(storage_->CreateUser(Context(), MakeUser(2, models::Role(7))));
  Exec(
      "ALTER TABLE users ALTER COLUMN role TYPE bigint; "
      "INSERT INTO users (user_id, role) VALUES (3, 4294967296)");
  struct Case {
    const char* name;
    std::int32_t id;
    bool ok;
    std::optional<models::Role> role;
  };
  for (const Case& c :
       {Case{"null role", 1, true, std::nullopt}, Case{"role 7", 2, true, models::Role(7)},
        Case{"beyond 32 bits", 3, false, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto u = storage_->ReadUserById(Context(), c.id);
    EXPECT_EQ(!u.err, c.ok) << u.err.Text();
    EXPECT_EQ(u.value.Role, c.role);
    if (!c.ok) {
      EXPECT_TRUE(errors::Is(u.err, errors::ErrUnknown)) << u.err.Text();
    }
  }
}

}  // namespace
}  // namespace tester::storage
