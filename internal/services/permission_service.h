// What the service layer needs of the permission policy. Safe for concurrent use.
#pragma once

#include <string_view>

#include "internal/lib/context/context.h"
#include "internal/models/models.h"

namespace tester::services {

class IPermissionService {
 public:
  virtual ~IPermissionService() = default;

  // Whether the policy lets user perform action ("create", "read", "update", "delete").
  // Any failure to decide is a refusal.
  virtual bool Allowed(const Context& ctx, const models::User& user, std::string_view action) = 0;
};

}  // namespace tester::services
