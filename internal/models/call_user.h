// The caller of a call, as the call context carries it.
//
// The transport puts the caller's record into the context under `CallUserKey` for every
// call; the services read it there for their permission checks.
#pragma once

#include <memory>
#include <string_view>

#include "internal/models/models.h"

namespace tester::models {

inline constexpr std::string_view CallUserKey = "user";
// The context holds the record by shared reference: it lives as long as the call.
using UserRef = std::shared_ptr<const User>;

}  // namespace tester::models
