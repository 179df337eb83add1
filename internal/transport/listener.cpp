#include "internal/transport/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tester::transport {
namespace {

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  const auto& in4 = reinterpret_cast<const sockaddr_in&>(ss);
  inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(in4.sin_port));
}

class TCPListener final : public Listener {
 public:
  explicit TCPListener(int fd) : fd_(fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) addr_ = FormatAddr(ss);
  }
  ~TCPListener() override { ::close(fd_); }
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  errors::Result<int> Accept() override {
    for (;;) {
      const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return {fd, nullptr};
      }
      if (errno == EINTR) continue;
      return {-1, errors::Err(std::make_shared<NetError>("accept", addr_, "accept4", errno))};
    }
  }

  void Shutdown() override { ::shutdown(fd_, SHUT_RDWR); }
  int Fd() const override { return fd_; }
  std::string Addr() const override { return addr_; }

 private:
  int fd_;
  std::string addr_;
};

errors::Err ListenError(std::string_view address, std::string syscall, int errnum) {
  return errors::Err(
      std::make_shared<NetError>("listen", std::string(address), std::move(syscall), errnum));
}

errors::Err AddressError(std::string_view address, std::string_view why) {
  return errors::New("listen tcp " + std::string(address) + ": address " + std::string(address) +
                     ": " + std::string(why));
}

}  // namespace

NetError::NetError(std::string op, std::string addr, std::string syscall, int errnum)
    : op_(std::move(op)), addr_(std::move(addr)), syscall_(std::move(syscall)), errnum_(errnum) {}

std::string NetError::Text() const {
  return op_ + " tcp " + addr_ + ": " + syscall_ + ": " + errors::SystemDescription(errnum_);
}

bool NetError::Temporary() const {
  switch (errnum_) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
      return true;
    default:
      return false;
  }
}

errors::Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos)
    return {nullptr, AddressError(address, "missing port in address")};
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return {nullptr, AddressError(address, "too many colons in address")};
  }

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(),
                         &hints, &found);
  if (rc != 0 && host.empty()) {  // no IPv6 here: every IPv4 address instead
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.empty() ? "0" : port.c_str(), &hints, &found);
  }
  if (rc != 0) {
    return {nullptr, errors::New("listen tcp " + std::string(address) + ": lookup " +
                                 (host.empty() ? port : host) + ": " + gai_strerror(rc))};
  }
  // Like most servers, prefer an IPv4 address when a name resolves to several.
  const addrinfo* chosen = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }

  if (chosen == nullptr) {
    return {nullptr, errors::New("listen tcp " + std::string(address) + ": no address")};
  }
  int fd = ::socket(chosen->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any4{};
  if (fd < 0 && errno == EAFNOSUPPORT && host.empty()) {
    // A kernel without IPv6: every IPv4 address instead.
    any4.sin_family = AF_INET;
    any4.sin_addr.s_addr = htonl(INADDR_ANY);
    any4.sin_port = reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_port;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    const int e = errno;
    ::freeaddrinfo(found);
    return {nullptr, ListenError(address, "socket", e)};
  }
  const bool v4Fallback = any4.sin_family == AF_INET;
  const int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (chosen->ai_family == AF_INET6 && host.empty() && !v4Fallback) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);  // both families
  }
  const char* failed = nullptr;
  const bool bound = v4Fallback
                         ? ::bind(fd, reinterpret_cast<const sockaddr*>(&any4), sizeof any4) == 0
                         : ::bind(fd, chosen->ai_addr, chosen->ai_addrlen) == 0;
  if (!bound) {
    failed = "bind";
  } else if (::listen(fd, SOMAXCONN) != 0) {
    failed = "listen";
  }
  ::freeaddrinfo(found);
  if (failed != nullptr) {
    const int e = errno;
    ::close(fd);
    return {nullptr, ListenError(address, failed, e)};
  }
  return {std::make_unique<TCPListener>(fd), nullptr};
}

}  // namespace tester::transport
