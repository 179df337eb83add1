// The policy step of start-up until the policy engine is wired in: the policy file must be
// readable.
#pragma once

#include <string>

#include "internal/lib/errors/errors.h"

namespace tester::mainpkg {

// "open <path>: <system description>" when path cannot be read as a file.
errors::Err CheckPolicyFile(const std::string& path);

}  // namespace tester::mainpkg
