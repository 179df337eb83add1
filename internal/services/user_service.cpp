#include "internal/services/user_service.h"

namespace tester::services {

UserService::UserService(UserStorage& userStorage) : userStorage_(userStorage) {}

errors::Err UserService::CreateUser(const Context& ctx, const models::User& user) {
  return userStorage_.CreateUser(ctx, user);
}

errors::Result<models::User> UserService::ReadUserById(const Context& ctx, std::int32_t id) {
  return userStorage_.ReadUserById(ctx, id);
}

std::unique_ptr<UserService> NewUserService(UserStorage& userStorage) {
  return std::make_unique<UserService>(userStorage);
}

}  // namespace tester::services
