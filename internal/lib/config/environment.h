// Sets the pairs of a ".env" file into the process environment, all in one step.
//
// glibc's setenv looks through the whole environment for every variable it sets, so setting
// n variables one by one takes time in n squared (200,000 took minutes); this builds the new
// environment once, in time linear in its size.
//
// Not thread-safe: it replaces `environ`, so it belongs at start-up, before any other thread
// runs. The strings it sets live until the process ends.
#pragma once

#include <vector>

#include "internal/lib/config/dotenv.h"
#include "internal/lib/errors/errors.h"

namespace tester::config {

// SetEnvironment sets every pair, replacing the value a variable already had. A name the
// environment cannot hold (empty, or with "=" or a NUL byte) or a value with a NUL byte sets
// nothing and gives "config file parsing error: set environment: setenv: invalid argument".
errors::Err SetEnvironment(const std::vector<EnvPair>& pairs);

}  // namespace tester::config
