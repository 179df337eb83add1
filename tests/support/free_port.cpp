#include "tests/support/free_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace tester::testsupport {
namespace {

constexpr int kLowest = 20000;

// Binds a socket to 127.0.0.1:port (0: any) and gives the port it got, or 0.
int TryBind(int port, std::string* why) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + std::strerror(errno);
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  int got = 0;
  if (::bind(fd, sa, sizeof addr) == 0 && ::getsockname(fd, sa, &len) == 0) {
    got = ntohs(addr.sin_port);
  } else {
    *why = std::string("bind: ") + std::strerror(errno);
  }
  ::close(fd);
  return got;
}

// The first port of the kernel's own range (32768 unless configured otherwise).
int FirstKernelPort() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  if (in >> first && first > 0) return first;
  return 32768;
}

}  // namespace

errors::Result<int> FreePort() {
  std::string why;
  const int span = FirstKernelPort() - kLowest;
  if (span >= 1000) {
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port(kLowest, kLowest + span - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (const int p = TryBind(port(pick), &why); p != 0) return {p, nullptr};
    }
  }
  if (const int p = TryBind(0, &why); p != 0) return {p, nullptr};
  return {0, errors::New("free port: " + why)};
}

}  // namespace tester::testsupport
