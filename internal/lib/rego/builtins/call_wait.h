// Waiting inside a built-in without outliving the evaluation's call: sleeps and lookups
// that end early, with the call's error, once the call is cancelled or its deadline passes.
//
// Thread-safe. A lookup runs on a thread of its own, which the waiter abandons when the call
// ends; the thread finishes on its own later and frees what it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"

namespace tester::rego::bi {

// Sleeps for d. Returns the call's error (ErrCanceled, ErrContextDeadlineExceeded) as soon as
// the call is done, nullptr after a full sleep; call may be nullptr (no call: a plain sleep).
[[nodiscard]] errors::Err SleepWithinCall(const Context* call, std::chrono::nanoseconds d);

// The addresses of a host name, as text ("127.0.0.1", "::1"), or the resolver's reason.
struct HostAddresses {
  std::vector<std::string> addrs;
  std::string error;  // empty on success
};
// A blocking resolver; it must be safe to call from any thread.
using Resolver = std::function<HostAddresses(const std::string& host)>;

// The system's resolver (getaddrinfo), blocking for as long as it takes.
HostAddresses SystemResolve(const std::string& host);

// At most this many lookups run at once, counting those whose callers have given up.
inline constexpr std::size_t kMaxLookupsInFlight = 64;

// Resolves host with resolve on a thread of its own and waits for it until the call is done.
// Errors: the call's error when it ends first; "too many lookups in flight" past
// kMaxLookupsInFlight; "cannot start a lookup" when no thread can be started. Otherwise
// *out holds the resolver's answer (which may itself be an error).
[[nodiscard]] errors::Err LookupWithinCall(const Context* call, const std::string& host,
                                           const Resolver& resolve, HostAddresses* out);

}  // namespace tester::rego::bi
