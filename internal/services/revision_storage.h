// What the service layer needs of revision storage: revisions of problems and the files
// they hold, stored once by their SHA-256.
//
// Implementations are safe for concurrent use. Every failure is a storage-layer error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/revision.h"
#include "internal/models/testgroup.h"
#include "internal/transport/problem_service.h"

namespace tester::services {

// What a problem shows of its active revision.
struct Activation {
  std::string name;
  std::optional<std::string> description;  // LaTeX; kept as it is when absent
  std::optional<std::string> html;         // kept as it is when absent
  std::int32_t timeLimit = 0;
  std::int32_t memoryLimit = 0;
  std::vector<models::TestGroupData> groups;
};

struct NewRevision {
  std::int32_t problemId = 0;  // 0: a new problem
  models::Revision revision;   // its summary's number, time and active flag are the storage's
  std::set<std::string> publicFiles;
  std::map<std::string, std::string> packedByPath;  // the files' packed digests, where known
  bool activate = false;  // a problem's first revision is active whatever this says
  Activation activation;
};

struct ImportOutcome {
  std::int32_t problemId = 0;
  std::int32_t number = 0;
  bool unchanged = false;  // the latest revision has the same files: nothing was stored
};

// Pours bytes into sink in order; gives sink's first error, or its own.
using Sink = std::function<errors::Err(std::string_view)>;
using Producer = std::function<errors::Err(const Sink&)>;

// An import in progress: one transaction from its first file to its commit. Nothing of it is
// kept unless Commit succeeds; dropping it discards everything.
class RevisionImport {
 public:
  virtual ~RevisionImport() = default;
  // The files of the import that are not known to be stored already are stored as they are
  // hashed, once, and named afterwards. Reserve makes room for count files before the first
  // WriteUnnamed; WriteUnnamed stores the bytes of file slot (several at once, on threads of
  // their own) and gives their SHA-256 and size. NameWritten then keeps each under its hash
  // and drops the bytes of those whose hash was stored already (by another revision, or
  // twice in this one); it also holds the files of hashes known that the revision will
  // reference, so that nothing removes them before the commit, and fails when one of them
  // is gone already.
  virtual errors::Err Reserve(const Context& ctx, std::size_t count) = 0;
  virtual errors::Result<std::pair<std::string, std::int64_t>> WriteUnnamed(
      const Context& ctx, std::size_t slot, const Producer& produce) = 0;
  virtual errors::Err NameWritten(const Context& ctx, const std::vector<std::string>& known) = 0;
  // Stores the revision (and the problem, when new); every file it has is stored or held. A revision of an existing problem whose
  // latest revision has the same manifest stores nothing and answers unchanged with that
  // revision's number. ErrNotFound when the problem does not exist.
  virtual errors::Result<ImportOutcome> Commit(const Context& ctx, const NewRevision& revision) = 0;
};

// A file of a problem's revisions.
struct StoredFile {
  std::int64_t id = 0;
  std::string sha256;
  std::int64_t size = 0;
  bool isPublic = false;  // public in at least one revision of the problem
  std::optional<std::uint32_t> crc32;  // when known
  std::string packedSha256;  // the digest of its packed bytes in the revision's package; "" for none
};

class RevisionStorage {
 public:
  virtual ~RevisionStorage() = default;

  // The error to answer with while the tables of revisions are missing (ErrConflict), or none.
  virtual errors::Err MissingTables() const = 0;
  // The number and manifest of the problem's latest revision, nullopt when it has none;
  // ErrNotFound when no problem has the id.
  virtual errors::Result<std::optional<std::pair<std::int32_t, std::string>>> LatestManifest(
      const Context& ctx, std::int32_t problemId) = 0;
  virtual errors::Result<std::unique_ptr<RevisionImport>> BeginImport(const Context& ctx) = 0;
  // Newest first, summaries only; ErrNotFound when no problem has the id.
  virtual errors::Result<std::vector<models::RevisionSummary>> ListRevisions(
      const Context& ctx, std::int32_t problemId) = 0;
  // Revision number of the problem (0: the active one), whole, with the public flags of its
  // files; ErrNotFound when either is missing.
  virtual errors::Result<std::pair<models::Revision, std::set<std::string>>> ReadRevision(
      const Context& ctx, std::int32_t problemId, std::int32_t number) = 0;
  // Makes the revision active and the problem show it, in one transaction; ErrNotFound when
  // either is missing.
  virtual errors::Err ActivateRevision(const Context& ctx, std::int32_t problemId,
                                       std::int32_t number, const Activation& activation) = 0;
  // ErrNotFound when either is missing; ErrConflict for the active revision.
  virtual errors::Err DeleteRevision(const Context& ctx, std::int32_t problemId,
                                     std::int32_t number) = 0;
  // The files of revision number of the problem, by path (number as stored, not 0).
  virtual errors::Result<std::map<std::string, StoredFile>> StoredFiles(
      const Context& ctx, std::int32_t problemId, std::int32_t number) = 0;
  // The file with the hash among the problem's revisions; ErrNotFound when none holds it.
  virtual errors::Result<StoredFile> FindFile(const Context& ctx, std::int32_t problemId,
                                              const std::string& sha256) = 0;
  // The file's bytes from offset on (at most its size).
  virtual std::unique_ptr<transport::TestDataReader> ReadFile(const StoredFile& file,
                                                              std::int64_t offset) = 0;
  // Removes the files that no revision references; gives how many went.
  virtual errors::Result<std::int64_t> CollectGarbage(const Context& ctx) = 0;
};

}  // namespace tester::services
