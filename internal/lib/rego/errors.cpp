/*
 * Wraps a code, message and location in one shared RegoError, moving the strings.
 */
#include "internal/lib/rego/errors.h"

#include <memory>

namespace tester::rego {

errors::Err MakeError(std::string code, std::string msg, std::string loc) {
  return errors::Err(std::make_shared<RegoError>(std::move(code), std::move(msg), std::move(loc)));
}

}  // namespace tester::rego
