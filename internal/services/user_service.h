// The user service: user operations handed to user storage without any check, their
// results and errors unchanged.
//
// Thread-safe: stateless; it holds the storage by reference, which must outlive it.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"
#include "internal/services/user_storage.h"
#include "internal/transport/user_service.h"

namespace tester::services {

class UserService final : public transport::UserService {
 public:
  explicit UserService(UserStorage& userStorage);

  errors::Err CreateUser(const Context& ctx, const models::User& user) override;
  errors::Result<models::User> ReadUserById(const Context& ctx, std::int32_t id) override;

 private:
  UserStorage& userStorage_;
};

std::unique_ptr<UserService> NewUserService(UserStorage& userStorage);

}  // namespace tester::services
