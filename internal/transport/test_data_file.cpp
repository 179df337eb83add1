#include "internal/transport/test_data_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tester::transport {
namespace {

// Errors name "out.txt": the private file is a detail of how it is written.
errors::Err FileError(std::string_view op, int errnum) {
  return errors::PathError(op, kTestDataFile, errnum);
}

std::string PrivateName() {
  static std::atomic<unsigned long> counter = 0;
  return "." + std::string(kTestDataFile) + "." + std::to_string(::getpid()) + "." +
         std::to_string(counter.fetch_add(1)) + ".tmp";
}

}  // namespace

TestDataFile::~TestDataFile() {
  if (fd_ >= 0) (void)Publish();
}

errors::Err TestDataFile::Open() {
  path_ = PrivateName();
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) return FileError("open", errno);
  return nullptr;
}

errors::Err TestDataFile::Append(std::string_view chunk) {
  while (!chunk.empty()) {
    const ssize_t n = ::pwrite(fd_, chunk.data(), chunk.size(), offset_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("write", errno);
    }
    offset_ += n;
    chunk.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

errors::Err TestDataFile::Publish() {
  if (fd_ < 0) return nullptr;
  ::close(fd_);  // a failed close changes nothing for the data already written
  fd_ = -1;
  const std::string target(kTestDataFile);
  // Swapping the new file with a regular "out.txt" and then removing the old data is the
  // same single step for readers, but ext4 forces out the new file's data before a rename
  // over an existing file (auto_da_alloc): about 100 ms for 64 MiB, against a few for the
  // swap and the removal. Anything else at "out.txt" is left to the rename and its error.
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(path_.c_str());  // now the previous data; a leftover would only take space
    return nullptr;
  }
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(path_.c_str());
    return FileError("rename", e);
  }
  return nullptr;
}

}  // namespace tester::transport
