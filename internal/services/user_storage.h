// What the service layer needs of user storage. Implementations are safe for concurrent use.
#pragma once

#include <cstdint>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"

namespace tester::services {

class UserStorage {
 public:
  virtual ~UserStorage() = default;

  virtual errors::Err CreateUser(const Context& ctx, const models::User& user) = 0;
  // ErrNotFound when no user has the id.
  virtual errors::Result<models::User> ReadUserById(const Context& ctx, std::int32_t id) = 0;
};

}  // namespace tester::services
