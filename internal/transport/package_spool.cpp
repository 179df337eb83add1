#include "internal/transport/package_spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tester::transport {

PackageSpool::PackageSpool(std::string dir, std::int64_t maxBytes)
    : dir_(std::move(dir)), maxBytes_(maxBytes) {
  if (dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
}

errors::Err PackageSpool::Open() {
  int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = dir_ + "/tester-package-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.data());
  }
  if (fd < 0) return errors::PathError("create a spool file in", dir_, errno);
  fd_.reset(fd);
  return nullptr;
}

errors::Err PackageSpool::Append(std::string_view bytes) {
  if (size_ + static_cast<std::int64_t>(bytes.size()) > maxBytes_) {
    return errors::TransportError(nullptr, errors::ErrValidationFailed,
                                  "the package is larger than the " + std::to_string(maxBytes_) +
                                      " bytes allowed");
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathError("write", "the package's spool file", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    size_ += n;
  }
  return nullptr;
}

}  // namespace tester::transport
