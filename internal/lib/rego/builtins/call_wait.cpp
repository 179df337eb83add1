// Sleeps and lookups that end with the evaluation's call.
#include "internal/lib/rego/builtins/call_wait.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace tester::rego::bi {

namespace {

// Cancellation is polled (see Context::WithCancelSource), so waits are cut into slices of
// this length at most: the call's end is noticed within one slice.
constexpr std::chrono::milliseconds kPollSlice{5};

std::atomic<std::size_t> lookupsInFlight{0};

// What a lookup thread and its waiter share; the last of the two to let go frees it.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  HostAddresses result;
};

}  // namespace

errors::Err SleepWithinCall(const Context* call, std::chrono::nanoseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (true) {
    if (call != nullptr && call->Done()) return call->Err();
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return nullptr;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(end - now, kPollSlice));
  }
}

HostAddresses SystemResolve(const std::string& host) {
  HostAddresses out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    out.error = gai_strerror(rc);
    return out;
  }
  for (addrinfo* p = res; p; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (p->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
    } else if (p->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
    }
    if (addr && inet_ntop(p->ai_family, addr, buf, sizeof buf)) out.addrs.emplace_back(buf);
  }
  freeaddrinfo(res);
  return out;
}

errors::Err LookupWithinCall(const Context* call, const std::string& host, const Resolver& resolve,
                             HostAddresses* out) {
  if (call != nullptr && call->Done()) return call->Err();
  if (lookupsInFlight.fetch_add(1) >= kMaxLookupsInFlight) {
    lookupsInFlight.fetch_sub(1);
    return errors::New("too many lookups in flight");
  }
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, host, resolve] {
      HostAddresses r = resolve(host);
      {
        std::lock_guard<std::mutex> lock(pending->mu);
        pending->result = std::move(r);
        pending->done = true;
      }
      pending->cv.notify_all();
      lookupsInFlight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    lookupsInFlight.fetch_sub(1);
    return errors::New("cannot start a lookup");
  }
  std::unique_lock<std::mutex> lock(pending->mu);
  while (!pending->cv.wait_for(lock, kPollSlice, [&] { return pending->done; })) {
    if (call != nullptr && call->Done()) return call->Err();
  }
  *out = std::move(pending->result);
  return nullptr;
}

}  // namespace tester::rego::bi
