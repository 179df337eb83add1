#include "internal/transport/socket_cookie.h"

#include <sys/socket.h>

namespace tester::transport {

std::uint64_t SocketCookie(int fd) {
  std::uint64_t cookie = 0;
  socklen_t len = sizeof cookie;
  if (::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &len) != 0) return 0;
  return cookie;
}

}  // namespace tester::transport
