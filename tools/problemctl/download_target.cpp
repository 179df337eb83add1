#include "tools/problemctl/download_target.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "tools/problemctl/args.h"

namespace tester::problemctl {
namespace {

errors::Err systemError(const std::string& path, int code) {
  return errors::New(path + ": " + std::generic_category().message(code));
}

// The temporary file of the download in progress, for the handler of SIGINT and SIGTERM,
// which removes it before the signal ends the process as it would have: a download stopped
// with Ctrl-C leaves nothing behind. One download per process.
char pendingTemporary[4096];
struct sigaction previousInt, previousTerm;

extern "C" void removePendingAndStop(int signal) {
  if (pendingTemporary[0] != '\0') ::unlink(pendingTemporary);
  ::sigaction(signal, signal == SIGINT ? &previousInt : &previousTerm, nullptr);
  ::raise(signal);
}

void watchSignalsFor(const std::string& temporary) {
  if (temporary.size() >= sizeof pendingTemporary) return;  // left as it is, then
  std::memcpy(pendingTemporary, temporary.c_str(), temporary.size() + 1);
  struct sigaction removing {};
  removing.sa_handler = removePendingAndStop;
  sigemptyset(&removing.sa_mask);
  ::sigaction(SIGINT, &removing, &previousInt);
  ::sigaction(SIGTERM, &removing, &previousTerm);
}

void stopWatchingSignals() {
  if (pendingTemporary[0] == '\0') return;
  ::sigaction(SIGINT, &previousInt, nullptr);
  ::sigaction(SIGTERM, &previousTerm, nullptr);
  pendingTemporary[0] = '\0';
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
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      target.fd_.reset(fd);
      target.temporary_ = temporary;
      watchSignalsFor(temporary);
      return {std::move(target), nullptr};
    }
    // The temporary file is a detail: the error names the file asked for.
    if (errno != EEXIST) return {{}, systemError(path, errno)};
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
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    stopWatchingSignals();
  }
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
  if (::fsync(fd_.get()) != 0) return systemError(temporary_, errno);
  // close reports what a delayed write-back failed with.
  const int closed = ::close(fd_.release());
  if (closed != 0) return systemError(temporary_, errno);
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) return systemError(path_, errno);
  temporary_.clear();
  stopWatchingSignals();
  return nullptr;
}

}  // namespace tester::problemctl
