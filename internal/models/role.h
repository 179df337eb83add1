// The role of a user. Roles are ordered by their values; a higher value ranks higher.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/lib/errors/errors.h"

namespace tester::models {

// "bad role": the source of every failed role check.
extern const errors::Err ErrBadRole;

class Role {
 public:
  constexpr Role() = default;
  constexpr explicit Role(std::int32_t value) : value_(value) {}

  constexpr std::int32_t value() const { return value_; }

  constexpr bool IsAdmin() const;
  constexpr bool IsModerator() const;
  constexpr bool IsParticipant() const;
  constexpr bool IsSpectator() const;
  // Plain comparisons of the numbers; validity is not checked.
  constexpr bool AtLeast(Role other) const { return value_ >= other.value_; }
  constexpr bool AtMost(Role other) const { return value_ <= other.value_; }

  // No error for 0 to 3; otherwise the service-layer validation error "bad role".
  errors::Err Valid(std::source_location where = std::source_location::current()) const;

  // A separately owned role of the same value, for an optional field.
  std::optional<Role> AsPointer() const { return Role(value_); }

  friend constexpr bool operator==(Role, Role) = default;

 private:
  std::int32_t value_ = 0;
};

inline constexpr Role RoleSpectator{0};
inline constexpr Role RoleParticipant{1};
inline constexpr Role RoleModerator{2};
inline constexpr Role RoleAdmin{3};

constexpr bool Role::IsAdmin() const { return *this == RoleAdmin; }
constexpr bool Role::IsModerator() const { return *this == RoleModerator; }
constexpr bool Role::IsParticipant() const { return *this == RoleParticipant; }
constexpr bool Role::IsSpectator() const { return *this == RoleSpectator; }

}  // namespace tester::models
