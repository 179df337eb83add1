// The verified cache of stored files on a replica's own disk (FILE_CACHE_DIR): a file read
// from PostgreSQL once is kept under its SHA-256 and served from the disk afterwards.
//
// - A file enters the cache only after its bytes matched its hash: it is written to an unnamed
//   file and given its name once the hash matched, so no name ever holds unverified bytes.
// - Many reads of a file that is not cached yet make one database read: the first starts
//   filling the cache on a thread of its own, and every reader reads behind the fill.
// - A cached file changed, cut, replaced or removed on disk is noticed before it is served
//   (its inode, size and change times are kept from when it was verified; a file found at
//   start is hashed once before its first use): it is read from the database again.
// - Past maxBytes the least recently used files leave the cache (a reader that has one open
//   reads on).
// - A folder that cannot be written turns the cache off, with one warning; reads then go to
//   the database as without a cache.
//
// The cache holds nothing that PostgreSQL does not: several replicas keep folders of their
// own. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/lib/logging/logging.h"
#include "internal/lib/sync/mutex.h"
#include "internal/services/revision_storage.h"
#include "internal/transport/problem_service.h"

namespace tester::storage {

class FileCache {
 public:
  // A reader of the file's bytes in the database, from an offset on.
  using Opener = std::function<std::unique_ptr<transport::TestDataReader>(std::int64_t offset)>;

  // Creates dir when it is missing and indexes what it holds. log, if given, outlives the
  // cache and hears of it turning off.
  FileCache(std::string dir, std::int64_t maxBytes, const logging::Logger* log = nullptr);
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // A reader of file from offset: from the disk when the cache holds it unchanged, else
  // behind the one fill from the database that fromDatabase opens (from its start).
  std::unique_ptr<transport::TestDataReader> Read(const services::StoredFile& file,
                                                  std::int64_t offset, const Opener& fromDatabase);

  bool Enabled() const;
  // Bytes of the files cached now.
  std::int64_t Bytes() const;

  struct Fill;

 private:
  struct Entry {
    std::int64_t size = 0;
    std::uint64_t inode = 0;
    std::int64_t changedNs = 0;   // st_ctim
    std::int64_t modifiedNs = 0;  // st_mtim
    bool verified = false;        // false for files found at start, until hashed once
    std::uint64_t lastUse = 0;
  };

  std::string pathOf(const std::string& sha256) const;
  void disable(const std::string& why);
  // Runs a fill: the database's bytes into the unnamed file, then named once they match.
  void runFill(const std::shared_ptr<Fill>& fill, const Opener& fromDatabase);
  // The cached file of sha256 open for reading once it proved to be the one verified (a file
  // found at start is hashed first, without the lock), or -1, the entry then gone.
  int openCached(const std::string& sha256) TESTER_EXCLUDES(mu_);
  void evict() TESTER_REQUIRES(mu_);

  const std::string dir_;
  const std::int64_t maxBytes_;
  const logging::Logger* log_;
  mutable sync::Mutex mu_;
  bool enabled_ TESTER_GUARDED_BY(mu_) = true;
  std::map<std::string, Entry> entries_ TESTER_GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Fill>> fills_ TESTER_GUARDED_BY(mu_);
  std::int64_t bytes_ TESTER_GUARDED_BY(mu_) = 0;
  std::uint64_t clock_ TESTER_GUARDED_BY(mu_) = 0;
};

}  // namespace tester::storage
