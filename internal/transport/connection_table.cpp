#include "internal/transport/connection_table.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string_view>

#include "internal/transport/socket_cookie.h"

namespace tester::transport {
namespace {

constexpr auto kSweepEvery = std::chrono::milliseconds(100);

}  // namespace

void ConnectionTable::Add(int fd) {
  // The kernel hands out a descriptor number only once its last holder closed it, so an
  // entry under the same number is a connection that has ended.
  cookies_[fd] = SocketCookie(fd);
}

std::size_t ConnectionTable::Open(std::size_t cap) {
  if (cookies_.size() >= cap) {
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSweep_ >= kSweepEvery) {
      lastSweep_ = now;
      sweep();
    }
  }
  return cookies_.size();
}

void ConnectionTable::sweep() {
  for (auto it = cookies_.begin(); it != cookies_.end();) {
    const std::uint64_t now = SocketCookie(it->first);
    it = now == 0 || now != it->second ? cookies_.erase(it) : std::next(it);
  }
}

void RefuseConnection(int fd) {
  // An empty SETTINGS frame (the server preface), then GOAWAY: last stream 0,
  // ENHANCE_YOUR_CALM (0xb), debug data.
  constexpr std::string_view kDebug = "too many connections";
  std::array<unsigned char, 9 + 9 + 8 + kDebug.size()> frames{};
  frames[3] = 0x4;  // SETTINGS, length 0, stream 0
  unsigned char* goaway = frames.data() + 9;
  const std::size_t length = 8 + kDebug.size();
  goaway[0] = 0;
  goaway[1] = static_cast<unsigned char>(length >> 8);
  goaway[2] = static_cast<unsigned char>(length);
  goaway[3] = 0x7;  // GOAWAY
  goaway[9 + 7] = 0xb;
  std::memcpy(goaway + 9 + 8, kDebug.data(), kDebug.size());
  // Best effort on a fresh non-blocking socket: the frames fit its send buffer.
  (void)!::send(fd, frames.data(), frames.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace tester::transport
