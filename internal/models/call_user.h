// The caller of a call, as the call context carries it.
//
// The transport puts the caller's record into the context under `CallUserKey` for every
// call; the services read it there for their permission checks.
#pragma once

#include <any>
#include <memory>
#include <string_view>

#include "internal/lib/context/context.h"
#include "internal/models/models.h"

namespace tester::models {

inline constexpr std::string_view CallUserKey = "user";
// The context holds the record by shared reference: it lives as long as the call.
using UserRef = std::shared_ptr<const User>;

// The caller that ctx carries; nullptr when it carries none.
inline const User* CallerOf(const Context& ctx) {
  const std::any* value = ctx.Value(CallUserKey);
  if (value == nullptr) return nullptr;
  const auto* user = std::any_cast<UserRef>(value);
  return user == nullptr ? nullptr : user->get();
}

}  // namespace tester::models
