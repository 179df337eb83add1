#include "internal/lib/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "internal/lib/config/dotenv.h"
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

// Sets one pair, refusing what the environment cannot hold: an empty name, a name with "="
// or a NUL byte, or a value with a NUL byte (setenv would cut it short).
errors::Err setPair(const EnvPair& pair) {
  int err = 0;
  if (pair.name.empty() ||
      pair.name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
      pair.value.find('\0') != std::string::npos) {
    err = EINVAL;
  } else if (::setenv(pair.name.c_str(), pair.value.c_str(), 1) != 0) {
    err = errno;
  }
  if (err == 0) return nullptr;
  return errors::New("config file parsing error: set environment: setenv: " + errors::SystemDescription(err));
}

struct Field {
  const char* name;  // the field's own name, as the messages print it
  const char* variable;
  std::string Config::*member;
  const char* fallback;  // nullptr: required
};

constexpr Field kFields[] = {
    {"Env", "ENV", &Config::Env, "prod"},
    {"Pandoc", "PANDOC", &Config::Pandoc, nullptr},
    {"Auth", "AUTH", &Config::Auth, nullptr},
    {"Address", "ADDRESS", &Config::Address, nullptr},
    {"PostgresDSN", "POSTGRES_DSN", &Config::PostgresDSN, nullptr},
    {"AuthTimeout", "AUTH_TIMEOUT", &Config::AuthTimeout, "5s"},
    {"PandocTimeout", "PANDOC_TIMEOUT", &Config::PandocTimeout, "60s"},
    {"PostgresTxTimeout", "POSTGRES_TX_TIMEOUT", &Config::PostgresTxTimeout, "30s"},
    {"PostgresMaxConns", "POSTGRES_MAX_CONNS", &Config::PostgresMaxConns, "0"},
    {"ShutdownDrain", "SHUTDOWN_DRAIN", &Config::ShutdownDrain, "0s"},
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
  for (const EnvPair& pair : pairs.value) {
    if (errors::Err err = setPair(pair)) return {{}, err};
  }

  Config config;
  for (const Field& field : kFields) {
    if (const char* value = std::getenv(field.variable)) {
      config.*field.member = value;
    } else if (field.fallback != nullptr) {
      config.*field.member = field.fallback;
    } else {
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
  if (unit.empty() && v == 0) return {milliseconds(0), nullptr};
  if (unit == "ms") return {milliseconds(v), nullptr};
  if (unit == "s") return {milliseconds(v * 1000), nullptr};
  if (unit == "m") return {milliseconds(v * 60'000), nullptr};
  if (unit == "h") return {milliseconds(v * 3'600'000), nullptr};
  return bad();
}

}  // namespace tester::config
