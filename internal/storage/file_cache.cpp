#include "internal/storage/file_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <random>
#include <thread>
#include <utility>

#include "internal/lib/zip/sha256.h"

namespace tester::storage {
namespace {

constexpr std::size_t kPieceBytes = 1 << 20;

std::int64_t Ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

errors::Err ReadFailed(const std::string& what, int errnum) {
  return errors::StorageError(nullptr, errors::ErrUnknown,
                              what + ": " + errors::SystemDescription(errnum));
}

// Reads pieces of a file into the memory of the piece sent before: a string given back keeps
// its length, so a piece no longer than it is neither allocated nor cleared again.
class PieceReader {
 public:
  // Up to size bytes of fd at pos into piece, cut to what was read; pread's count.
  ssize_t Read(int fd, std::int64_t pos, std::size_t size, std::string& piece) {
    piece = std::exchange(spare_, std::string());
    piece.resize(size);
    const ssize_t got = ::pread(fd, piece.data(), piece.size(), pos);
    piece.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return got;
  }
  void Keep(std::string spent) { spare_ = std::move(spent); }

 private:
  std::string spare_;
};

// Reads a verified cache file from offset on.
class DiskReader final : public transport::TestDataReader {
 public:
  DiskReader(int fd, std::int64_t offset, std::int64_t size, std::string sha256)
      : fd_(fd), pos_(offset), size_(size), sha256_(std::move(sha256)) {}
  ~DiskReader() override { ::close(fd_); }

  errors::Result<std::optional<std::string>> Next(const Context& ctx) override {
    if (errors::Err err = ctx.Err()) return {std::nullopt, err};
    if (pos_ >= size_) return {std::nullopt, nullptr};
    std::string piece;
    const ssize_t got = pieces_.Read(
        fd_, pos_, static_cast<std::size_t>(std::min<std::int64_t>(kPieceBytes, size_ - pos_)),
        piece);
    if (got < 0) return {std::nullopt, ReadFailed("read the cached file " + sha256_, errno)};
    if (got == 0) {
      return {std::nullopt, errors::StorageError(nullptr, errors::ErrUnknown,
                                                 "the cached file " + sha256_ +
                                                     " was cut during the read")};
    }
    pos_ += got;
    return {std::move(piece), nullptr};
  }

  void Recycle(std::string spent) override { pieces_.Keep(std::move(spent)); }

 private:
  const int fd_;
  std::int64_t pos_;
  const std::int64_t size_;
  const std::string sha256_;
  PieceReader pieces_;
};

}  // namespace

// One file on its way from the database into the cache: written to an unnamed file that
// readers read behind.
struct FileCache::Fill {
  std::string sha256;
  std::int64_t size = 0;
  int fd = -1;
  std::mutex mu;
  std::condition_variable grew;
  std::int64_t written = 0;  // guarded by mu
  bool done = false;         // guarded by mu
  errors::Err err;           // guarded by mu; set before done
  ~Fill() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Reads behind a fill: what it has written so far, waiting for the rest.
class BehindReader final : public transport::TestDataReader {
 public:
  BehindReader(std::shared_ptr<FileCache::Fill> fill, std::int64_t offset)
      : fill_(std::move(fill)), pos_(offset) {}

  errors::Result<std::optional<std::string>> Next(const Context& ctx) override {
    std::int64_t available = 0;
    {
      std::unique_lock lock(fill_->mu);
      while (fill_->written <= pos_ && !fill_->done) {
        if (errors::Err err = ctx.Err()) return {std::nullopt, err};
        fill_->grew.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (fill_->written <= pos_) {
        if (fill_->err) return {std::nullopt, fill_->err};
        return {std::nullopt, nullptr};
      }
      available = fill_->written - pos_;
    }
    std::string piece;
    const ssize_t got = pieces_.Read(
        fill_->fd, pos_, static_cast<std::size_t>(std::min<std::int64_t>(kPieceBytes, available)),
        piece);
    if (got <= 0) return {std::nullopt, ReadFailed("read the file being cached", errno)};
    pos_ += got;
    return {std::move(piece), nullptr};
  }

  void Recycle(std::string spent) override { pieces_.Keep(std::move(spent)); }

 private:
  std::shared_ptr<FileCache::Fill> fill_;
  std::int64_t pos_;
  PieceReader pieces_;
};

}  // namespace

FileCache::FileCache(std::string dir, std::int64_t maxBytes, const logging::Logger* log)
    : dir_(std::move(dir)), maxBytes_(maxBytes), log_(log) {
  if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
    disable("create " + dir_ + ": " + errors::SystemDescription(errno));
    return;
  }
  const int probe = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (probe < 0) {
    disable("write in " + dir_ + ": " + errors::SystemDescription(errno));
    return;
  }
  ::close(probe);
  // What an earlier run left: kept, and hashed once before its first use.
  sync::MutexLock lock(mu_);
  if (DIR* top = ::opendir(dir_.c_str())) {
    while (const dirent* sub = ::readdir(top)) {
      const std::string prefix = sub->d_name;
      if (prefix.size() != 2) continue;
      if (DIR* files = ::opendir((dir_ + "/" + prefix).c_str())) {
        while (const dirent* f = ::readdir(files)) {
          const std::string name = f->d_name;
          struct stat st {};
          if (!zip::IsSha256Hex(name) || name.compare(0, 2, prefix) != 0 ||
              ::stat(pathOf(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
          }
          entries_[name] = {st.st_size, st.st_ino, Ns(st.st_ctim), Ns(st.st_mtim), false, 0};
          bytes_ += st.st_size;
        }
        ::closedir(files);
      }
    }
    ::closedir(top);
  }
  evict();
}

FileCache::~FileCache() {
  // Fills hold the cache: wait for them to end.
  for (;;) {
    {
      sync::MutexLock lock(mu_);
      if (fills_.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FileCache::Enabled() const {
  sync::MutexLock lock(mu_);
  return enabled_;
}

std::int64_t FileCache::Bytes() const {
  sync::MutexLock lock(mu_);
  return bytes_;
}

std::string FileCache::pathOf(const std::string& sha256) const {
  return dir_ + "/" + sha256.substr(0, 2) + "/" + sha256;
}

void FileCache::disable(const std::string& why) {
  {
    sync::MutexLock lock(mu_);
    if (!enabled_) return;
    enabled_ = false;
  }
  if (log_ != nullptr) {
    log_->Warn("file cache off: reads go to the database", logging::String("error", why));
  }
}

int FileCache::openCached(const std::string& sha256) {
  Entry seen;
  {
    sync::MutexLock lock(mu_);
    auto it = entries_.find(sha256);
    if (it == entries_.end()) return -1;
    seen = it->second;
  }
  // Checked on the descriptor it is read through, not on a name that may be replaced, and
  // without the lock: a file found at start is hashed (its bytes must match its name once).
  const int fd = ::open(pathOf(sha256).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  bool same = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == seen.size;
  if (same && seen.verified) {
    same = st.st_ino == seen.inode && Ns(st.st_ctim) == seen.changedNs &&
           Ns(st.st_mtim) == seen.modifiedNs;
  } else if (same) {
    zip::Sha256 hash;
    same = zip::HashFile(fd, hash) == st.st_size && hash.Hex() == sha256;
  }
  sync::MutexLock lock(mu_);
  auto it = entries_.find(sha256);
  if (same && it != entries_.end()) {
    if (!it->second.verified) {
      it->second = {st.st_size, st.st_ino, Ns(st.st_ctim), Ns(st.st_mtim), true, 0};
    }
    it->second.lastUse = ++clock_;
    return fd;
  }
  if (fd >= 0) ::close(fd);
  // Changed, cut or gone on disk (unless a fill has put a new file there meanwhile): read
  // from the database again.
  if (it != entries_.end() && it->second.inode == seen.inode) {
    ::unlink(pathOf(sha256).c_str());
    bytes_ -= it->second.size;
    entries_.erase(it);
  }
  return -1;
}

void FileCache::evict() {
  while (bytes_ > maxBytes_ && !entries_.empty()) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    ::unlink(pathOf(oldest->first).c_str());
    bytes_ -= oldest->second.size;
    entries_.erase(oldest);
  }
}

std::unique_ptr<transport::TestDataReader> FileCache::Read(const services::StoredFile& file,
                                                           std::int64_t offset,
                                                           const Opener& fromDatabase) {
  std::shared_ptr<Fill> fill;
  for (;;) {
    if (!Enabled()) return fromDatabase(offset);
    if (const int fd = openCached(file.sha256); fd >= 0) {
      return std::make_unique<DiskReader>(fd, offset, file.size, file.sha256);
    }
    sync::MutexLock lock(mu_);
    if (entries_.count(file.sha256) != 0) continue;  // cached meanwhile by a fill
    if (auto it = fills_.find(file.sha256); it != fills_.end()) {
      return std::make_unique<BehindReader>(it->second, offset);
    }
    const int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fill = std::make_shared<Fill>();
      fill->sha256 = file.sha256;
      fill->size = file.size;
      fill->fd = fd;
      fills_[file.sha256] = fill;
    }
    break;
  }
  if (!fill) {
    disable("write in " + dir_ + ": " + errors::SystemDescription(errno));
    return fromDatabase(offset);
  }
  try {
    std::thread([this, fill, fromDatabase] { runFill(fill, fromDatabase); }).detach();
  } catch (const std::exception&) {
    sync::MutexLock lock(mu_);
    fills_.erase(file.sha256);
    return fromDatabase(offset);
  }
  return std::make_unique<BehindReader>(fill, offset);
}

void FileCache::runFill(const std::shared_ptr<Fill>& fill, const Opener& fromDatabase) {
  errors::Err err;
  zip::Sha256 hash;
  const Context ctx;
  std::unique_ptr<transport::TestDataReader> reader = fromDatabase(0);
  std::int64_t written = 0;
  while (!err) {
    auto piece = reader->Next(ctx);
    if (piece.err) {
      err = piece.err;
      break;
    }
    if (!piece.value) break;
    std::string_view rest = *piece.value;
    std::int64_t at = written;
    while (!rest.empty()) {
      const ssize_t n = ::pwrite(fill->fd, rest.data(), rest.size(), at);
      if (n < 0) {
        err = ReadFailed("write the file being cached", errno);
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
      at += n;
    }
    if (err) break;
    hash.Update(*piece.value);
    written += static_cast<std::int64_t>(piece.value->size());
    std::lock_guard lock(fill->mu);
    fill->written = written;
    fill->grew.notify_all();
  }
  reader.reset();
  if (!err && (written != fill->size || hash.Hex() != fill->sha256)) {
    err = errors::StorageError(nullptr, errors::ErrUnknown,
                               "the stored bytes of file " + fill->sha256 +
                                   " do not match its SHA-256");
  }
  bool named = false;
  Entry entry;
  if (!err) {
    // Named only now that the bytes matched: into place by a rename, whatever was there.
    const std::string path = pathOf(fill->sha256);
    ::mkdir((dir_ + "/" + fill->sha256.substr(0, 2)).c_str(), 0755);
    std::mt19937_64 random(std::random_device{}());
    const std::string temporary = path + ".part-" + std::to_string(random());
    const std::string self = "/proc/self/fd/" + std::to_string(fill->fd);
    struct stat st {};
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0 &&
        ::rename(temporary.c_str(), path.c_str()) == 0 && ::stat(path.c_str(), &st) == 0) {
      entry = {st.st_size, st.st_ino, Ns(st.st_ctim), Ns(st.st_mtim), true, 0};
      named = true;
    } else {
      ::unlink(temporary.c_str());
    }
  }
  {
    sync::MutexLock lock(mu_);
    fills_.erase(fill->sha256);
    if (named) {
      entry.lastUse = ++clock_;
      if (auto old = entries_.find(fill->sha256); old != entries_.end()) bytes_ -= old->second.size;
      entries_[fill->sha256] = entry;
      bytes_ += entry.size;
      evict();
    }
  }
  std::lock_guard lock(fill->mu);
  fill->err = err;
  fill->done = true;
  fill->grew.notify_all();
}

}  // namespace tester::storage
