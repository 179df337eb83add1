#include "internal/transport/test_data_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>

namespace tester::transport {
namespace {

// Errors name "out.txt": the private file is a detail of how it is written.
errors::Err FileError(std::string_view op, int errnum) {
  return errors::PathError(op, kTestDataFile, errnum);
}

// Private files are ".out.txt.<name part>.tmp"; earlier versions of the service put the pid
// and a counter in the name part, this one 32 random hex digits.
const std::string& privatePrefix() {
  static const std::string prefix = "." + std::string(kTestDataFile) + ".";
  return prefix;
}
constexpr std::string_view kPrivateSuffix = ".tmp";

bool isPrivateName(std::string_view name) {
  const std::string& prefix = privatePrefix();
  if (name.size() <= prefix.size() + kPrivateSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kPrivateSuffix)) {
    return false;
  }
  const std::string_view part =
      name.substr(prefix.size(), name.size() - prefix.size() - kPrivateSuffix.size());
  return part.find_first_not_of("0123456789abcdef.") == std::string_view::npos;
}

// A name that no other writer, before or after a restart, will pick.
std::string randomName() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string name = privatePrefix();
  for (const unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 0xF];
  }
  name += kPrivateSuffix;
  return name;
}

// Gives the unnamed file open at fd the name; 0 or the errno of the failure. Through /proc
// no capability is needed; AT_EMPTY_PATH (which needs CAP_DAC_READ_SEARCH) serves without it.
int linkUnnamed(int fd, const std::string& name) {
  const std::string viaProc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, viaProc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  const int err = errno;
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return err;
}

int openUnnamed() { return ::open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); }

std::atomic<bool> namedForTest = false;

// Whether the working directory takes unnamed files that can be named later. Tried once: the
// file system under the working directory does not change while the process runs.
bool unnamedFilesWork() {
  static std::once_flag once;
  static bool works = false;
  std::call_once(once, [] {
    const int fd = openUnnamed();
    if (fd < 0) return;
    (void)::flock(fd, LOCK_EX);  // so that no sweep takes the probe for a leftover
    const std::string name = randomName();
    works = linkUnnamed(fd, name) == 0;
    if (works) ::unlink(name.c_str());
    ::close(fd);
  });
  return works && !namedForTest;
}

bool sameFile(int fd, const std::string& path) {
  struct stat byFd {
  }, byName{};
  return ::fstat(fd, &byFd) == 0 && ::lstat(path.c_str(), &byName) == 0 &&
         byFd.st_dev == byName.st_dev && byFd.st_ino == byName.st_ino;
}

}  // namespace

void TestDataFile::UseNamedFilesForTest(bool named) { namedForTest = named; }

TestDataFile::~TestDataFile() {
  if (fd_ >= 0) (void)Publish();
}

errors::Err TestDataFile::Open() {
  if (unnamedFilesWork()) {
    fd_ = openUnnamed();
    if (fd_ < 0) return FileError("open", errno);
    (void)::flock(fd_, LOCK_EX);
    return nullptr;
  }
  for (int attempt = 0;; ++attempt) {
    path_ = randomName();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      if (errno == EEXIST && attempt < 3) continue;
      const int err = errno;
      path_.clear();
      return FileError("open", err);
    }
    (void)::flock(fd_, LOCK_EX);
    // A sweep in another process may have removed the file between its creation and the
    // lock; then it has no name any more.
    if (sameFile(fd_, path_)) return nullptr;
    ::close(fd_);
    fd_ = -1;
  }
}

errors::Result<std::string> TestDataFile::ReadAt(std::int64_t at, std::size_t n) const {
  std::string bytes(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r =
        ::pread(fd_, bytes.data() + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return {"", FileError("read", errno)};
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  return {std::move(bytes), nullptr};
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
  errors::Err err;
  if (path_.empty()) {
    std::string name = randomName();
    if (const int linkErr = linkUnnamed(fd_, name)) {
      err = FileError("link", linkErr);
    } else {
      path_ = std::move(name);
    }
  }
  if (!err) err = publishNamed();
  // Closing last releases the lock only once the name is gone; a failed close changes
  // nothing for the data already written.
  ::close(fd_);
  fd_ = -1;
  path_.clear();
  return err;
}

errors::Err TestDataFile::publishNamed() {
  const std::string target(kTestDataFile);
  // Swapping the new file with a regular "out.txt" and then removing the old data is the
  // same single step for readers, but ext4 forces out the new file's data before a rename
  // over an existing file (auto_da_alloc), which the swap and the removal do not wait for. Anything
  // else at "out.txt" is left to the rename and its error.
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

void RemoveTestDataLeftovers() {
  DIR* dir = ::opendir(".");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!isPrivateName(name)) continue;
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // A live writer holds the lock until the name is gone; one that is not there any more
    // holds nothing.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        sameFile(fd, name)) {
      ::unlink(name.c_str());
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace tester::transport
