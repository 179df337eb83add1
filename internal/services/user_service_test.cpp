#include "internal/services/user_service.h"

#include <gtest/gtest.h>

#include <optional>

namespace tester::services {
namespace {

struct FakeUserStorage final : UserStorage {
  errors::Err err;
  std::optional<models::User> created;
  std::int32_t readId = 0;
  models::User stored{3, models::Role(2), {}};

  errors::Err CreateUser(const Context&, const models::User& user) override {
    created = user;
    return err;
  }
  errors::Result<models::User> ReadUserById(const Context&, std::int32_t id) override {
    readId = id;
    if (err) return {{}, err};
    return {stored, nullptr};
  }
};

TEST(UserServiceTest, PassesCallsThrough) {
  FakeUserStorage storage;
  auto service = NewUserService(storage);
  models::User user{9, models::Role(1), {}};

  EXPECT_FALSE(service->CreateUser(Context(), user));
  EXPECT_EQ(storage.created, user);
  auto [read, readErr] = service->ReadUserById(Context(), 3);
  EXPECT_FALSE(readErr);
  EXPECT_EQ(storage.readId, 3);
  EXPECT_EQ(read, storage.stored);

  storage.err = errors::StorageError(nullptr, errors::ErrNotFound, "user not found");
  EXPECT_EQ(service->CreateUser(Context(), user), storage.err);
  EXPECT_EQ(service->ReadUserById(Context(), 3).err, storage.err);
}

}  // namespace
}  // namespace tester::services
