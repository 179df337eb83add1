// The records that pass between transport, services and storage.
//
// Optional fields are std::optional: absent is distinct from zero, the empty text and any
// time. A database NULL reads as absent; in the JSON form of `User` absent is null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/models/role.h"
#include "internal/models/testgroup.h"
#include "internal/models/time.h"

namespace tester::models {

// Columns: user_id, role, updated_at. JSON keys: the same.
struct User {
  std::optional<std::int32_t> UserId;
  std::optional<models::Role> Role;
  std::optional<Time> UpdatedAt;

  friend bool operator==(const User&, const User&) = default;
};

// Columns: id, name, description, time_limit, memory_limit, created_at, updated_at.
struct Problem {
  std::optional<std::int32_t> Id;
  std::optional<std::string> Name;
  std::optional<std::string> Description;
  std::optional<std::int32_t> TimeLimit;
  std::optional<std::int32_t> MemoryLimit;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;

  friend bool operator==(const Problem&, const Problem&) = default;
};

// {"user_id": ..., "role": ..., "updated_at": ...}, every key written, null when absent;
// the role as its number, the time as RFC 3339 text.
std::string MarshalUserJSON(const User& user);

}  // namespace tester::models
