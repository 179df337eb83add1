/*
 * Takes a download's bytes in order and puts them on standard output or in a temporary file that
 * gets its final name last. An empty temporary_ stands for standard output, so Write and Commit
 * branch on it and the destructor removes a file only when it is set. Call Open, then Write for
 * each piece, then Commit once.
 */
#include "tools/problemctl/download_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>
#include <utility>

#include "tools/problemctl/args.h"

namespace tester::problemctl {
namespace {

errors::Err systemError(const std::string& path, int code) {
  return errors::New(path + ": " + std::generic_category().message(code));
}

}  // namespace

errors::Result<DownloadTarget> DownloadTarget::Open(const std::string& path, std::ostream& out) {
  DownloadTarget target(path, out);
  if (path == kStdoutPath) return {std::move(target), nullptr};
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    return {{}, systemError(path, EISDIR)};
  }
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".part-%08x", random());
    const std::string temporary = path + suffix;
    // O_EXCL fails with EEXIST rather than reuse a file that is already there, so a taken name
    // leads to another suffix.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      target.fd_.reset(fd);
      target.temporary_ = temporary;
      return {std::move(target), nullptr};
    }
    if (errno != EEXIST) return {{}, systemError(temporary, errno)};
  }
  return {{}, systemError(path + ".part-*", EEXIST)};
}

// Empties other.temporary_, so that destroying the moved-from object, such as the local one in
// Open, does not delete the file.
DownloadTarget::DownloadTarget(DownloadTarget&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, "")),
      out_(other.out_),
      fd_(std::move(other.fd_)) {}

DownloadTarget::~DownloadTarget() {
  fd_.reset();
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

errors::Err DownloadTarget::Write(std::string_view bytes) {
  if (temporary_.empty()) {
    out_->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return *out_ ? nullptr : errors::New("standard output: write failed");
  }
  std::size_t done = 0;
  // write may take fewer bytes than offered: of 10 it may take 4, and the next turn offers the
  // other 6.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(temporary_, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return nullptr;
}

errors::Err DownloadTarget::Commit() {
  if (temporary_.empty()) {
    out_->flush();
    return *out_ ? nullptr : errors::New("standard output: write failed");
  }
  // Synced before the rename, so that the new name is not given to data still waiting to be
  // stored.
  if (::fsync(fd_.get()) != 0) return systemError(temporary_, errno);
  // close reports what a delayed write-back failed with.
  const int closed = ::close(fd_.release());
  if (closed != 0) return systemError(temporary_, errno);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return systemError(path_, errno);
  // Keeps the destructor from unlinking the old name. Nothing may be written from here on: Write
  // would now turn to out_.
  temporary_.clear();
  return nullptr;
}

}  // namespace tester::problemctl
