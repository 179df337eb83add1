// Revisions of problems in PostgreSQL: problem_revision_heads (the last number given and the
// active revision), problem_revisions (a revision's summary and its content as JSON),
// revision_files (every file of a revision at its path) and the files themselves by their
// SHA-256, stored once (files, and their bytes in file_chunks).
//
// An import is one transaction: its new files, the revision, the problem when it is new and,
// when it becomes active, what the problem shows of it (name, statement, limits, groups). A
// failure, or a process that dies, leaves nothing. Files that no revision references any
// more are removed by CollectGarbage, which never removes a file that an import in
// progress holds.
//
// Thread-safe: holds only the shared pool. Every failure is a storage-layer error made by
// handlePgErr (errhandling.h).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>

#include "internal/lib/logging/logging.h"
#include "internal/lib/sync/mutex.h"
#include "internal/services/revision_storage.h"
#include "internal/storage/file_cache.h"
#include "internal/storage/pg/pool.h"
#include "internal/storage/pg/share.h"

namespace tester::storage {

// The contents of revisions read lately, which never change: up to a bound of memory, the
// least recently read leave. Thread-safe.
class RevisionContents {
 public:
  using Key = std::pair<std::int32_t, std::int32_t>;  // problem, number
  struct Kept {
    std::shared_ptr<const models::RevisionContent> content;
    std::set<std::string> publicFiles;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t kMaxBytes = 64 << 20;

  std::shared_ptr<const Kept> Find(const Key& key);
  void Keep(const Key& key, std::shared_ptr<const models::RevisionContent> content,
            std::set<std::string> publicFiles, std::size_t bytes);

 private:
  sync::Mutex mu_;
  std::map<Key, std::pair<std::shared_ptr<const Kept>, std::uint64_t>> kept_ TESTER_GUARDED_BY(mu_);
  std::size_t bytes_ TESTER_GUARDED_BY(mu_) = 0;
  std::uint64_t clock_ TESTER_GUARDED_BY(mu_) = 0;
};

class RevisionStorage final : public services::RevisionStorage {
 public:
  // downloads bounds the connections that reading files takes at once (outlives this);
  // cache, if given, outlives this too, and files are read through it.
  RevisionStorage(std::shared_ptr<pg::Pool> db, pg::Share* downloads,
                  const logging::Logger* log = nullptr, FileCache* cache = nullptr);

  // Asks the database whether the tables of revisions (and those of the judge's, which
  // activation writes) exist. An error only when the question cannot be asked.
  errors::Err FindTables(const Context& ctx);

  errors::Err MissingTables() const override { return missingTables_; }
  errors::Result<std::optional<std::pair<std::int32_t, std::string>>> LatestManifest(
      const Context& ctx, std::int32_t problemId) override;
  errors::Result<std::unique_ptr<services::RevisionImport>> BeginImport(
      const Context& ctx) override;
  errors::Result<std::vector<models::RevisionSummary>> ListRevisions(
      const Context& ctx, std::int32_t problemId) override;
  errors::Result<std::pair<models::Revision, std::set<std::string>>> ReadRevision(
      const Context& ctx, std::int32_t problemId, std::int32_t number) override;
  errors::Err ActivateRevision(const Context& ctx, std::int32_t problemId, std::int32_t number,
                               const services::Activation& activation) override;
  errors::Err DeleteRevision(const Context& ctx, std::int32_t problemId,
                             std::int32_t number) override;
  errors::Result<std::map<std::string, services::StoredFile>> StoredFiles(
      const Context& ctx, std::int32_t problemId, std::int32_t number) override;
  errors::Result<services::StoredFile> FindFile(const Context& ctx, std::int32_t problemId,
                                                const std::string& sha256) override;
  std::unique_ptr<transport::TestDataReader> ReadFile(const services::StoredFile& file,
                                                      std::int64_t offset) override;
  errors::Result<std::int64_t> CollectGarbage(const Context& ctx) override;

  // Files read from the database so far (each read of a file whole or from an offset; a file
  // served by the cache is not).
  std::int64_t FilesReadFromDatabase() const { return databaseReads_->load(); }

 private:
  std::shared_ptr<pg::Pool> db_;
  pg::Share* downloads_;
  const logging::Logger* log_;
  FileCache* cache_;
  std::shared_ptr<std::atomic<std::int64_t>> databaseReads_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  RevisionContents contents_;
  // Written once by FindTables at start-up, before any call is served.
  errors::Err missingTables_;
};

// The statements that make a problem show its active revision, on an open transaction.
errors::Err ApplyActivation(const Context& ctx, pg::Queryer& tx, std::int32_t problemId,
                            const services::Activation& activation);

// Rolls tx back; err as a storage error (one of the storage's own keeps its code).
errors::Err RollBackWith(pg::Tx& tx, const errors::Err& err);

// A PostgreSQL array literal of texts ('{"a","b"}'), for a parameter cast to text[].
std::string TextArray(const std::vector<std::string>& items);
// The same of whole numbers ('{1,2}'), for a parameter cast to bigint[].
std::string NumberArray(const std::vector<std::int64_t>& items);

// The revision's content as JSON text, and back.
std::string ContentJson(const models::RevisionContent& content);
errors::Result<models::RevisionContent> ParseContentJson(std::string_view json);
// The rows [path, sha256, size, public] of a revision's files as JSON, into files and the
// paths of the public ones.
errors::Err ParseFileRows(std::string_view json, std::vector<models::FileRef>& files,
                          std::set<std::string>& publicFiles);

std::unique_ptr<services::RevisionImport> NewRevisionImport(std::shared_ptr<pg::Pool> db,
                                                            const logging::Logger* log);

}  // namespace tester::storage
