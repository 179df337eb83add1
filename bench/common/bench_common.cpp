#include "bench/common/bench_common.h"

#include <arpa/inet.h>
#include <signal.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace tester::bench {
namespace {

// Splits "12.5ms" into 12.5 and "ms"; false when the number part is missing or bad.
bool SplitNumber(std::string_view text, double& value, std::string_view& unit) {
  size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) {
    ++end;
  }
  if (end == 0) return false;
  const std::string number(text.substr(0, end));
  char* stop = nullptr;
  value = std::strtod(number.c_str(), &stop);
  if (stop != number.c_str() + number.size() || !std::isfinite(value)) return false;
  unit = text.substr(end);
  return true;
}

}  // namespace

std::optional<std::chrono::microseconds> ParseDuration(std::string_view text) {
  double value = 0;
  std::string_view unit;
  if (!SplitNumber(text, value, unit)) return std::nullopt;
  double micros = 0;
  if (unit.empty() || unit == "s") {
    micros = value * 1e6;
  } else if (unit == "ms") {
    micros = value * 1e3;
  } else if (unit == "us") {
    micros = value;
  } else if (unit == "m") {
    micros = value * 60e6;
  } else {
    return std::nullopt;
  }
  if (micros > 86400e6) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

std::optional<std::uint64_t> ParseSize(std::string_view text) {
  double value = 0;
  std::string_view unit;
  if (!SplitNumber(text, value, unit)) return std::nullopt;
  double factor = 1;
  if (unit.empty() || unit == "B") {
    factor = 1;
  } else if (unit == "K" || unit == "KiB" || unit == "k") {
    factor = 1024.0;
  } else if (unit == "M" || unit == "MiB") {
    factor = 1024.0 * 1024;
  } else if (unit == "G" || unit == "GiB") {
    factor = 1024.0 * 1024 * 1024;
  } else {
    return std::nullopt;
  }
  const double bytes = value * factor;
  if (bytes > 1024.0 * 1024 * 1024 * 1024 || bytes != std::floor(bytes)) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::string HostOf(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool IsLoopbackAddress(std::string_view address) {
  const std::string host = HostOf(address);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

std::optional<std::int64_t> ProcStatusKiB(std::string_view field, int pid) {
  const std::string path =
      pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status";
  std::ifstream in(path);
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix)) continue;
    std::int64_t kib = 0;
    if (std::sscanf(line.c_str() + prefix.size(), "%ld", &kib) == 1) return kib;
  }
  return std::nullopt;
}

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int signal = 0;
  while (sigwait(&set, &signal) != 0) {
  }
  return signal;
}

void PrintListening(std::string_view listen, int port) {
  std::string host = HostOf(listen);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::cout << "listening on " << host << ":" << port << std::endl;
}

}  // namespace tester::bench
