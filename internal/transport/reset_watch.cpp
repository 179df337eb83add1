#include "internal/transport/reset_watch.h"

#include <arpa/inet.h>
#include <grpc/grpc.h>
#include <grpc/support/alloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "internal/transport/socket_cookie.h"

namespace tester::transport {
namespace {

using nlohmann::json;

// The peer of fd as gRPC names it: "ipv4:127.0.0.1:5000" or "ipv6:[::1]:5000".
std::string PeerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in4 = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
    return "ipv4:" + std::string(host) + ":" + std::to_string(ntohs(in4.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {  // gRPC names these as IPv4
    inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], host, sizeof host);
    return "ipv4:" + std::string(host) + ":" + std::to_string(ntohs(in6.sin6_port));
  }
  inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  return "ipv6:[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

// A channelz answer as JSON; null when gRPC gave none.
json Channelz(char* text) {
  if (text == nullptr) return nullptr;
  json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  gpr_free(text);
  return parsed;
}

// channelz writes 64-bit numbers as strings; absent ones are 0.
std::int64_t Number(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
  return it->is_number() ? it->get<std::int64_t>() : 0;
}

// Four looks a second: a flood is cut within about half a second of its start.
constexpr auto kTick = std::chrono::milliseconds(250);
constexpr int kTicksPerSecond = 4;
// Streams one connection may have begun and not ended, per unit of budget.
constexpr std::int64_t kOpenPerBudget = 100;

}  // namespace

ResetWatch::ResetWatch(int budget, std::function<void()> onShutDown)
    : budget_(budget), onShutDown_(std::move(onShutDown)) {
  if (budget_ > 0) thread_ = std::thread([this] { run(); });
}

ResetWatch::~ResetWatch() {
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ResetWatch::Accepted(int fd) {
  if (budget_ <= 0) return;
  std::string peer = PeerOf(fd);
  if (peer.empty()) return;
  const std::uint64_t cookie = SocketCookie(fd);
  sync::MutexLock lock(mu_);
  byPeer_[std::move(peer)] = Connection{fd, cookie};
  if (byPeer_.size() >= 2 * sizeAtLastSweep_ + 1024) {
    for (auto it = byPeer_.begin(); it != byPeer_.end();) {
      const std::uint64_t now = SocketCookie(it->second.fd);
      it = now == 0 || now != it->second.cookie ? byPeer_.erase(it) : std::next(it);
    }
    sizeAtLastSweep_ = byPeer_.size();
  }
}

void ResetWatch::run() {
  sync::UniqueLock lock(mu_);
  while (!stopping_) {
    wake_.wait_for(lock, kTick);
    if (stopping_) break;
    lock.unlock();
    tick();
    lock.lock();
  }
}

void ResetWatch::shutDown(const std::string& peer) {
  sync::MutexLock lock(mu_);
  const auto it = byPeer_.find(peer);
  if (it == byPeer_.end()) return;
  // Shut down, not closed: gRPC owns the descriptor and closes it once it sees the end.
  if (SocketCookie(it->second.fd) == it->second.cookie) {
    ::shutdown(it->second.fd, SHUT_RDWR);
    if (onShutDown_) onShutDown_();
  }
  byPeer_.erase(it);
}

void ResetWatch::tick() {
  ++ticks_;
  const json servers = Channelz(grpc_channelz_get_servers(0));
  if (!servers.is_object() || !servers.contains("server")) return;
  std::int64_t totalFailed = 0, totalStarted = 0;
  for (const json& server : servers["server"]) {
    totalFailed += Number(server["data"], "callsFailed");
    totalStarted += Number(server["data"], "callsStarted");
  }
  const std::int64_t allowance = std::max(1, budget_ / kTicksPerSecond);
  const std::int64_t openCap = kOpenPerBudget * budget_;
  // Reset streams are counted as failed only once their calls are gone, so a burst shows
  // first as many calls begun.
  const bool quiet = lastTotalFailed_ >= 0 && totalFailed - lastTotalFailed_ <= allowance &&
                     totalStarted - lastTotalStarted_ <= 10 * allowance;
  lastTotalFailed_ = totalFailed;
  lastTotalStarted_ = totalStarted;
  if (quiet) return;  // no connection can have overspent

  for (const json& server : servers["server"]) {
    const std::int64_t serverId = Number(server["ref"], "serverId");
    std::int64_t start = 0;
    for (;;) {
      const json page = Channelz(grpc_channelz_get_server_sockets(serverId, start, 0));
      if (!page.is_object() || !page.contains("socketRef")) break;
      for (const json& ref : page["socketRef"]) {
        const std::int64_t id = Number(ref, "socketId");
        start = std::max(start, id + 1);
        const json socket = Channelz(grpc_channelz_get_socket(id));
        if (!socket.is_object() || !socket.contains("socket")) continue;
        const json& data = socket["socket"]["data"];
        const std::int64_t failed = Number(data, "streamsFailed");
        // Streams begun and not yet ended: a flood faster than the threads shows here
        // first, since a reset stream is counted as failed only once its call is gone.
        const std::int64_t open =
            Number(data, "streamsStarted") - Number(data, "streamsSucceeded") - failed;
        Seen& seen = sockets_[id];
        // Judged only against the last look's count: after a quiet spell the count is a
        // starting point.
        const bool judged =
            (seen.tick + 1 == ticks_ && failed - seen.failed > allowance) || open > openCap;
        seen = Seen{failed, ticks_};
        const std::string name = ref.value("name", "");
        if (judged && name.starts_with("chttp2 ")) shutDown(name.substr(7));
      }
      if (page.value("end", false)) break;
    }
  }
  for (auto it = sockets_.begin(); it != sockets_.end();) {
    it = it->second.tick != ticks_ ? sockets_.erase(it) : std::next(it);
  }
}

}  // namespace tester::transport
