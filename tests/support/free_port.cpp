#include "tests/support/free_port.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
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

// Claims port for this process: a lock on a file of a folder shared by every test process
// of the machine, held (its descriptor left open) until the process ends, when the kernel
// lets it go however the process ended. False when another process holds it, or when this
// one handed it out already. Without the folder every port counts as unclaimed.
bool Claim(int port) {
  static std::mutex mu;
  static std::set<int> mine;
  const std::lock_guard lock(mu);
  if (mine.contains(port)) return false;
  static const std::string dir = [] {
    std::error_code ec;
    std::string d = (std::filesystem::temp_directory_path(ec) / "tester-test-ports").string();
    if (ec) return std::string();
    ::mkdir(d.c_str(), 01777);
    ::chmod(d.c_str(), 01777);  // whoever runs tests next may be another user
    return d;
  }();
  if (!dir.empty()) {
    const std::string file = dir + "/" + std::to_string(port);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    // fd (if any) stays open: the claim lasts as long as the process.
  }
  mine.insert(port);
  return true;
}

}  // namespace

errors::Result<int> FreePort() {
  std::string why;
  const int span = FirstKernelPort() - kLowest;
  if (span >= 1000) {
    thread_local std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> port(kLowest, kLowest + span - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int candidate = port(pick);
      if (!Claim(candidate)) continue;
      if (const int p = TryBind(candidate, &why); p != 0) return {p, nullptr};
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int p = TryBind(0, &why);
    if (p == 0) break;
    if (Claim(p)) return {p, nullptr};
  }
  return {0, errors::New("free port: " + why)};
}

}  // namespace tester::testsupport
