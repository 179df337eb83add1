#include "internal/models/testgroup.h"

namespace tester::models {

const errors::Err ErrBadTestingStrategy = errors::New("bad testing strategy");

errors::Err TestingStrategy::Valid(std::source_location where) const {
  if (value_ != EachTestTS.value() && value_ != CompleteGroupTS.value()) {
    return errors::ServiceError(ErrBadTestingStrategy, errors::ErrValidationFailed,
                                "bad testing strategy", where);
  }
  return nullptr;
}

}  // namespace tester::models
