#include "tests/support/tcp_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tester::testsupport {
namespace {

errors::Err SysError(const std::string& what) {
  return errors::New(what + ": " + errors::SystemDescription(errno));
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Writes all of data; false when the peer is gone.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

errors::Result<std::unique_ptr<TcpProxy>> TcpProxy::Start(int targetPort) {
  std::unique_ptr<TcpProxy> p(new TcpProxy());
  p->targetPort_ = targetPort;
  p->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->listenFd_ < 0) return {nullptr, SysError("socket")};
  sockaddr_in a = Loopback(0);
  if (::bind(p->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return {nullptr, SysError("bind")};
  }
  if (::listen(p->listenFd_, 128) != 0) return {nullptr, SysError("listen")};
  socklen_t len = sizeof a;
  if (::getsockname(p->listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return {nullptr, SysError("getsockname")};
  }
  p->port_ = ntohs(a.sin_port);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return {nullptr, SysError("pipe")};
  p->wakeRead_ = wake[0];
  p->wakeWrite_ = wake[1];
  p->thread_ = std::thread([raw = p.get()] { raw->Loop(); });
  return {std::move(p), nullptr};
}

TcpProxy::~TcpProxy() {
  if (thread_.joinable()) {
    Control(Command::Stop);
    thread_.join();
  }
  for (const Pair& pair : pairs_) {
    ::close(pair.client);
    if (pair.upstream >= 0) ::close(pair.upstream);
  }
  for (int fd : {listenFd_, wakeRead_, wakeWrite_}) {
    if (fd >= 0) ::close(fd);
  }
}

void TcpProxy::Freeze() { Control(Command::Freeze); }
void TcpProxy::Thaw() { Control(Command::Thaw); }
void TcpProxy::CutAll() { Control(Command::CutAll); }

int TcpProxy::Accepted() {
  std::lock_guard lock(mu_);
  return accepted_;
}

void TcpProxy::Control(Command command) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return pending_ == Command::None; });
  pending_ = command;
  const char byte = 1;
  (void)!::write(wakeWrite_, &byte, 1);
  cv_.wait(lock, [&] { return pending_ == Command::None; });
}

void TcpProxy::Loop() {
  auto closePair = [](Pair& pair) {
    ::close(pair.client);
    if (pair.upstream >= 0) ::close(pair.upstream);
    pair.client = pair.upstream = -1;
  };
  bool frozen = false;
  std::vector<pollfd> fds;
  char buf[64 * 1024];
  for (;;) {
    if (!frozen) {
      // Connections accepted while frozen reach the target only now.
      for (Pair& pair : pairs_) {
        if (pair.upstream >= 0) continue;
        pair.upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = Loopback(targetPort_);
        if (pair.upstream < 0 ||
            ::connect(pair.upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) !=
                0) {
          closePair(pair);
        }
      }
      std::erase_if(pairs_, [](const Pair& pair) { return pair.client < 0; });
    }

    fds.clear();
    fds.push_back({wakeRead_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    if (!frozen) {
      for (const Pair& pair : pairs_) {
        fds.push_back({pair.client, POLLIN, 0});
        fds.push_back({pair.upstream, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }

    if (fds[0].revents != 0) {
      while (::read(wakeRead_, buf, sizeof buf) > 0) {
      }
      std::lock_guard lock(mu_);
      switch (pending_) {
        case Command::Freeze:
          frozen = frozen_ = true;
          break;
        case Command::Thaw:
          frozen = frozen_ = false;
          break;
        case Command::CutAll:
          for (Pair& pair : pairs_) closePair(pair);
          pairs_.clear();
          break;
        case Command::Stop:
          pending_ = Command::None;
          cv_.notify_all();
          return;
        case Command::None:
          break;
      }
      pending_ = Command::None;
      cv_.notify_all();
      continue;  // the set of sockets to watch may have changed
    }
    if (fds[1].revents != 0) {
      const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        pairs_.push_back({client, -1});
        std::lock_guard lock(mu_);
        ++accepted_;
      }
    }
    for (size_t i = 2; i + 1 < fds.size(); i += 2) {
      Pair& pair = pairs_[(i - 2) / 2];
      for (const auto& [from, to] : {std::pair{fds[i], pair.upstream}, {fds[i + 1], pair.client}}) {
        if (pair.client < 0 || from.revents == 0) continue;
        const ssize_t n = ::recv(from.fd, buf, sizeof buf, 0);
        if (n <= 0 || !WriteAll(to, buf, static_cast<size_t>(n))) closePair(pair);
      }
    }
    std::erase_if(pairs_, [](const Pair& pair) { return pair.client < 0; });
  }
}

}  // namespace tester::testsupport
