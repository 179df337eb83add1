// The kernel's cookie of a socket (SO_COOKIE): unique for the boot's lifetime, so a
// descriptor number recorded at accept can be told from a later socket under that number.
#pragma once

#include <cstdint>

namespace tester::transport {

// The cookie of the socket open at fd; 0 when fd is not an open socket.
std::uint64_t SocketCookie(int fd);

}  // namespace tester::transport
