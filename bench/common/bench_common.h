// Small helpers shared by the load generator and the reference servers under bench/:
// parsing of durations, sizes and addresses, the loopback guard, peak memory from /proc,
// and waiting for SIGINT/SIGTERM. Plain functions without state; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tester::bench {

// "10s", "500ms", "2m", "1.5s", "250us"; a bare number is seconds. Nothing for garbage,
// negative values or values above a day.
std::optional<std::chrono::microseconds> ParseDuration(std::string_view text);

// "65536", "64KiB", "64K", "1MiB", "1M", "2GiB" (binary units). Nothing for garbage or
// values above 1 TiB.
std::optional<std::uint64_t> ParseSize(std::string_view text);

// A non-negative decimal integer that fits in int64; nothing otherwise.
std::optional<std::int64_t> ParseInt(std::string_view text);

// The host part of "HOST:PORT" ("[::1]:80" gives "::1"); empty when there is no port.
std::string HostOf(std::string_view address);

// Whether address ("HOST:PORT") names this machine's loopback: 127.0.0.0/8, ::1 or
// "localhost". The instruments refuse any other target.
bool IsLoopbackAddress(std::string_view address);

// A field of /proc/<pid>/status in KiB, e.g. "VmHWM" (peak resident set) or "VmRSS";
// pid 0 means this process. Nothing when the process or the field is missing.
std::optional<std::int64_t> ProcStatusKiB(std::string_view field, int pid = 0);

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts
// afterwards. Call first in main, before gRPC starts threads.
void BlockStopSignals();
// Waits for SIGINT or SIGTERM (blocked before by BlockStopSignals); gives the signal.
int WaitForStopSignal();

// Prints "listening on HOST:PORT" as a line of its own on stdout and flushes, with the
// port that the server bound (the host as given in listen).
void PrintListening(std::string_view listen, int port);

}  // namespace tester::bench
