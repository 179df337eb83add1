// Loopback ports for the servers that tests start.
#pragma once

#include "internal/lib/errors/errors.h"

namespace tester::testsupport {

// A TCP port on 127.0.0.1 that nothing is bound to now. It is picked at random from below
// the kernel's range of ports that it hands out itself (to a bind to port 0, to outgoing
// connections), so that no other program of a parallel test run is given it before the
// caller's server listens on it. Each port handed out is claimed until the calling process
// ends (a lock on a file named after it in the system's temporary folder), so neither this
// process nor another test process running beside it is handed the same port again, however
// long its server takes to bind. Falls back to a port the kernel picks when that range is
// too small.
errors::Result<int> FreePort();

}  // namespace tester::testsupport
