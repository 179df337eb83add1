#include "internal/lib/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "internal/lib/config/dotenv.h"
#include "internal/lib/config/environment.h"
#include "internal/lib/fd/unique_fd.h"

namespace tester::config {
namespace {

constexpr const char* kFileName = ".env";

errors::Result<std::string> readFile(const char* name) {
  const fd::unique_fd fd(::open(name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {{}, errors::PathError("open", name, errno)};
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, errors::PathError("read", name, errno)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return {std::move(text), nullptr};
}

struct Field {
  const char* name;  // the field's own name, as the messages print it
  const char* variable;
  std::string Config::*member;
  bool required;  // otherwise an absent variable keeps the default that Config gives
};

constexpr Field kFields[] = {
    {"Env", "ENV", &Config::Env, false},
    {"Pandoc", "PANDOC", &Config::Pandoc, true},
    {"Auth", "AUTH", &Config::Auth, true},
    {"Address", "ADDRESS", &Config::Address, true},
    {"PostgresDSN", "POSTGRES_DSN", &Config::PostgresDSN, true},
    {"AuthTimeout", "AUTH_TIMEOUT", &Config::AuthTimeout, false},
    {"PandocTimeout", "PANDOC_TIMEOUT", &Config::PandocTimeout, false},
    {"PostgresTxTimeout", "POSTGRES_TX_TIMEOUT", &Config::PostgresTxTimeout, false},
    {"PostgresMaxConns", "POSTGRES_MAX_CONNS", &Config::PostgresMaxConns, false},
    {"PostgresDownloadConns", "POSTGRES_DOWNLOAD_CONNS", &Config::PostgresDownloadConns, false},
    {"PostgresIdleTimeout", "POSTGRES_IDLE_TIMEOUT", &Config::PostgresIdleTimeout, false},
    {"ShutdownDrain", "SHUTDOWN_DRAIN", &Config::ShutdownDrain, false},
    {"PandocMaxAnswer", "PANDOC_MAX_ANSWER", &Config::PandocMaxAnswer, false},
    {"ServerMaxThreads", "SERVER_MAX_THREADS", &Config::ServerMaxThreads, false},
    {"ServerMaxStreams", "SERVER_MAX_STREAMS", &Config::ServerMaxStreams, false},
    {"ServerMaxDownloads", "SERVER_MAX_DOWNLOADS", &Config::ServerMaxDownloads, false},
    {"StreamIdleTimeout", "STREAM_IDLE_TIMEOUT", &Config::StreamIdleTimeout, false},
    {"StreamSendTimeout", "STREAM_SEND_TIMEOUT", &Config::StreamSendTimeout, false},
    {"ConnIdleTimeout", "CONN_IDLE_TIMEOUT", &Config::ConnIdleTimeout, false},
    {"KeepaliveTime", "KEEPALIVE_TIME", &Config::KeepaliveTime, false},
    {"KeepaliveTimeout", "KEEPALIVE_TIMEOUT", &Config::KeepaliveTimeout, false},
    {"MaxConnections", "MAX_CONNECTIONS", &Config::MaxConnections, false},
    {"MaxStreamsPerConn", "MAX_STREAMS_PER_CONN", &Config::MaxStreamsPerConn, false},
    {"ResetBudget", "RESET_BUDGET", &Config::ResetBudget, false},
    {"PolicyDenyBuiltins", "POLICY_DENY_BUILTINS", &Config::PolicyDenyBuiltins, false},
    {"PolicyAllowNet", "POLICY_ALLOW_NET", &Config::PolicyAllowNet, false},
    {"MetricsAddress", "METRICS_ADDRESS", &Config::MetricsAddress, false},
    {"PackageMaxBytes", "PACKAGE_MAX_BYTES", &Config::PackageMaxBytes, false},
    {"PackageMaxUnpacked", "PACKAGE_MAX_UNPACKED", &Config::PackageMaxUnpacked, false},
    {"PackageMaxFiles", "PACKAGE_MAX_FILES", &Config::PackageMaxFiles, false},
    {"PackageMaxRatio", "PACKAGE_MAX_RATIO", &Config::PackageMaxRatio, false},
    {"PackageSpoolDir", "PACKAGE_SPOOL_DIR", &Config::PackageSpoolDir, false},
    {"FileCacheDir", "FILE_CACHE_DIR", &Config::FileCacheDir, false},
    {"FileCacheMax", "FILE_CACHE_MAX", &Config::FileCacheMax, false},
    {"AuthConnections", "AUTH_CONNECTIONS", &Config::AuthConnections, false},
};

// The whole number at the start of text and its length; nullopt when there is none or it
// exceeds 2^31-1.
std::optional<std::pair<std::int64_t, std::size_t>> leadingNumber(std::string_view text) {
  std::size_t n = 0;
  std::int64_t value = 0;
  while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) {
    value = value * 10 + (text[n] - '0');
    if (value > 2147483647) return std::nullopt;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return std::pair{value, n};
}

}  // namespace

errors::Result<Config> ReadConfig() {
  auto text = readFile(kFileName);
  if (text.err) return {{}, text.err};

  auto pairs = ParseDotenv(text.value);
  if (pairs.err) return {{}, errors::Wrap(pairs.err, "config file parsing error")};
  if (errors::Err err = SetEnvironment(pairs.value)) return {{}, err};

  Config config;
  for (const Field& field : kFields) {
    if (const char* value = std::getenv(field.variable)) {
      config.*field.member = value;
    } else if (field.required) {
      return {
          {},
          errors::New("field " + Quote(field.name) + " is required but the value is not provided")};
    }
  }
  return {std::move(config), nullptr};
}

errors::Result<int> ParseCount(std::string_view name, std::string_view text) {
  const auto number = leadingNumber(text);
  if (!number || number->second != text.size()) {
    return {0, errors::New(std::string(name) + ": bad count " + Quote(std::string(text)))};
  }
  return {static_cast<int>(number->first), nullptr};
}

errors::Result<std::int64_t> ParseBytes(std::string_view name, std::string_view text) {
  const auto bad = [&] {
    return errors::Result<std::int64_t>{
        0, errors::New(std::string(name) + ": bad size " + Quote(std::string(text)))};
  };
  std::size_t n = 0;
  std::int64_t value = 0;
  while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) {
    if (value > (INT64_MAX - 9) / 10) return bad();
    value = value * 10 + (text[n] - '0');
    ++n;
  }
  if (n == 0) return bad();
  const std::string_view unit = text.substr(n);
  int shift = 0;
  if (unit.empty() || unit == "B") {
    shift = 0;
  } else if (unit == "KiB") {
    shift = 10;
  } else if (unit == "MiB") {
    shift = 20;
  } else if (unit == "GiB") {
    shift = 30;
  } else if (unit == "TiB") {
    shift = 40;
  } else {
    return bad();
  }
  if (value > (INT64_MAX >> shift)) return bad();
  return {value << shift, nullptr};
}

errors::Result<std::chrono::milliseconds> ParseDuration(std::string_view name,
                                                        std::string_view text) {
  using std::chrono::milliseconds;
  const auto bad = [&] {
    return errors::Result<milliseconds>{
        milliseconds(0),
        errors::New(std::string(name) + ": bad duration " + Quote(std::string(text)))};
  };
  const auto number = leadingNumber(text);
  if (!number) return bad();
  const std::string_view unit = text.substr(number->second);
  const std::int64_t v = number->first;
  milliseconds value;
  if (unit.empty() && v == 0) {
    value = milliseconds(0);
  } else if (unit == "ms") {
    value = milliseconds(v);
  } else if (unit == "s") {
    value = milliseconds(v * 1000);
  } else if (unit == "m") {
    value = milliseconds(v * 60'000);
  } else if (unit == "h") {
    value = milliseconds(v * 3'600'000);
  } else {
    return bad();
  }
  // A bound is added to the clock's present reading (in nanoseconds): one past this would
  // overflow it and end every wait at once.
  if (value > kMaxDuration) {
    return {milliseconds(0), errors::New(std::string(name) + ": duration " +
                                         Quote(std::string(text)) + " is too long (at most " +
                                         std::to_string(kMaxDuration.count() / 3'600'000) + "h)")};
  }
  return {value, nullptr};
}

}  // namespace tester::config
