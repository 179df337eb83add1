#include "internal/lib/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "internal/lib/config/dotenv.h"
#include "internal/lib/config/environment.h"

namespace tester::config {
namespace {

constexpr const char* kFileName = ".env";

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

errors::Result<std::string> readFile(const char* name) {
  const Fd fd(::open(name, O_RDONLY | O_CLOEXEC));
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
  const char* fallback;  // nullptr: required
};

constexpr Field kFields[] = {
    {"Env", "ENV", &Config::Env, "prod"},
    {"Pandoc", "PANDOC", &Config::Pandoc, nullptr},
    {"Auth", "AUTH", &Config::Auth, nullptr},
    {"Address", "ADDRESS", &Config::Address, nullptr},
    {"PostgresDSN", "POSTGRES_DSN", &Config::PostgresDSN, nullptr},
};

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

}  // namespace tester::config
