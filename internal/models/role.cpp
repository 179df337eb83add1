#include "internal/models/role.h"

namespace tester::models {

const errors::Err ErrBadRole = errors::New("bad role");

errors::Err Role::Valid(std::source_location where) const {
  if (static_cast<std::uint32_t>(value_) > 3) {
    return errors::ServiceError(ErrBadRole, errors::ErrValidationFailed, "bad role", where);
  }
  return nullptr;
}

}  // namespace tester::models
