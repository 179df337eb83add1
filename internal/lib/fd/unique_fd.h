// unique_fd: the one owner of a file descriptor, which it closes when it goes.
//
// Holds -1 when it owns nothing. Moving hands the descriptor over and leaves -1 behind;
// copying is not possible. Closing ignores errors: whoever needs to know whether written
// data reached the file must close it by hand (release() and ::close) and look.
//
// Not thread-safe: one owner at a time, as for the descriptor itself.
#pragma once

#include <unistd.h>

#include <utility>

namespace tester::fd {

class unique_fd {
 public:
  unique_fd() = default;
  // Takes over fd (-1 for nothing).
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { reset(); }

  // get returns the descriptor, still owned; -1 when there is none.
  int get() const noexcept { return fd_; }
  // valid tells whether it owns a descriptor.
  bool valid() const noexcept { return fd_ >= 0; }
  // release gives the descriptor up without closing it and returns it.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // reset closes the descriptor it owns, if any, and takes over fd.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tester::fd
