// What the transport needs of the user service. Safe for concurrent use.
#pragma once

#include <cstdint>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"

namespace tester::transport {

class UserService {
 public:
  virtual ~UserService() = default;

  virtual errors::Err CreateUser(const Context& ctx, const models::User& user) = 0;
  // ErrNotFound (through any wrapping) when the user is not stored.
  virtual errors::Result<models::User> ReadUserById(const Context& ctx, std::int32_t id) = 0;
};

}  // namespace tester::transport
