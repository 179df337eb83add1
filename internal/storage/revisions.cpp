#include "internal/storage/revisions.h"

#include <string_view>

#include "internal/storage/errhandling.h"
#include "internal/storage/problem.h"
#include "internal/storage/test_data.h"

namespace tester::storage {
namespace {

constexpr std::string_view kFindTables =
    "SELECT string_agg(t.name, ', ' ORDER BY t.n) FROM unnest(ARRAY['problem_statements', "
    "'files', 'file_chunks', 'problem_revision_heads', 'problem_revisions', 'revision_files']) "
    "WITH ORDINALITY AS t(name, n) WHERE to_regclass(t.name) IS NULL";
constexpr std::string_view kLatestManifest =
    "SELECT p.id, r.number, r.manifest_sha256 FROM problems p\n"
    "LEFT JOIN LATERAL (SELECT number, manifest_sha256 FROM problem_revisions\n"
    "                   WHERE problem_id = p.id ORDER BY number DESC LIMIT 1) r ON true\n"
    "WHERE p.id = ?";
constexpr std::string_view kSummaryColumns =
    "r.number, r.created_at, r.message, r.source_format, r.manifest_sha256, r.time_limit, "
    "r.memory_limit, r.size, coalesce(h.active_number = r.number, false)";
constexpr int kSummaryColumnCount = 9;
const std::string kListRevisions =
    "SELECT " + std::string(kSummaryColumns) +
    "\nFROM problems p\n"
    "LEFT JOIN problem_revision_heads h ON h.problem_id = p.id\n"
    "LEFT JOIN problem_revisions r ON r.problem_id = p.id\n"
    "WHERE p.id = ? ORDER BY r.number DESC NULLS LAST";
// The revision, its content and its files (path order as bytes: the order of the manifest).
const std::string kReadRevision =
    "SELECT " + std::string(kSummaryColumns) +
    ", r.content::text,\n"
    "  (SELECT json_agg(json_build_array(rf.path, f.sha256, f.size, rf.public)\n"
    "                   ORDER BY rf.path COLLATE \"C\")::text\n"
    "   FROM revision_files rf JOIN files f ON f.id = rf.file_id\n"
    "   WHERE rf.problem_id = r.problem_id AND rf.number = r.number)\n"
    "FROM problem_revision_heads h\n"
    "JOIN problem_revisions r ON r.problem_id = h.problem_id\n"
    "  AND r.number = CASE WHEN ?::integer = 0 THEN h.active_number ELSE ?::integer END\n"
    "WHERE h.problem_id = ?";
constexpr std::string_view kStoredFiles =
    "SELECT rf.path, f.id, f.sha256, f.size, f.crc32, rf.public, coalesce(rf.packed_sha256, '')\n"
    "FROM revision_files rf\n"
    "JOIN files f ON f.id = rf.file_id\n"
    "WHERE rf.problem_id = ? AND rf.number = ?";
// The summary alone, for a revision whose content is kept in memory already.
const std::string kReadSummary =
    "SELECT " + std::string(kSummaryColumns) +
    "\nFROM problem_revision_heads h\n"
    "JOIN problem_revisions r ON r.problem_id = h.problem_id\n"
    "  AND r.number = CASE WHEN ?::integer = 0 THEN h.active_number ELSE ?::integer END\n"
    "WHERE h.problem_id = ?";
constexpr std::string_view kProblemExists = "SELECT 1 FROM problems WHERE id = ?";
constexpr std::string_view kSetActive =
    "UPDATE problem_revision_heads SET active_number = ?\n"
    "WHERE problem_id = ? AND EXISTS (SELECT 1 FROM problem_revisions\n"
    "                                 WHERE problem_id = ? AND number = ?)";
constexpr std::string_view kLockHead =
    "SELECT active_number FROM problem_revision_heads WHERE problem_id = ? FOR UPDATE";
constexpr std::string_view kDeleteRevision =
    "DELETE FROM problem_revisions WHERE problem_id = ? AND number = ?";
constexpr std::string_view kFindFile =
    "SELECT f.id, f.size, bool_or(rf.public) FROM files f\n"
    "JOIN revision_files rf ON rf.file_id = f.id\n"
    "WHERE f.sha256 = ? AND rf.problem_id = ?\n"
    "GROUP BY f.id, f.size";
// The files no revision references, but none that an import holds (it locks every file it
// takes): those are skipped, and the delete, with a snapshot of its own, sees every
// reference committed since.
constexpr std::string_view kUnreferencedFiles =
    "SELECT f.id FROM files f\n"
    "WHERE NOT EXISTS (SELECT 1 FROM revision_files r WHERE r.file_id = f.id)\n"
    "ORDER BY f.id LIMIT 1000 FOR UPDATE SKIP LOCKED";
constexpr std::string_view kDeleteUnreferenced =
    "DELETE FROM files f WHERE f.id = ANY(?::bigint[])\n"
    "AND NOT EXISTS (SELECT 1 FROM revision_files r WHERE r.file_id = f.id)";
constexpr std::string_view kUpdateShownProblem =
    "UPDATE problems SET name = ?, description = coalesce(?, description), time_limit = ?,\n"
    "  memory_limit = ? WHERE id = ?";
constexpr std::string_view kDeleteGroups = "DELETE FROM testgroups WHERE problem_id = ?";
constexpr std::string_view kUpsertStatement =
    "INSERT INTO problem_statements (problem_id, html) VALUES (?, ?)\n"
    "ON CONFLICT (problem_id) DO UPDATE SET html = EXCLUDED.html";

errors::Err NotFound(const std::string& text) {
  return errors::StorageError(nullptr, errors::ErrNotFound, text);
}

std::string RevisionName(std::int32_t problemId, std::int32_t number) {
  return number == 0 ? "problem " + std::to_string(problemId) + " has no active revision"
                     : "problem " + std::to_string(problemId) + " has no revision " +
                           std::to_string(number);
}

errors::Result<models::RevisionSummary> ScanSummary(const pg::Rows& rows, int row,
                                                    std::int32_t problemId) {
  models::RevisionSummary s;
  s.problemId = problemId;
  auto value = [&](int col) { return rows.Value(row, col).value_or(""); };
  auto number = pg::ParseInt32(value(0));
  auto created = pg::ParseTimestamp(value(1));
  auto format = pg::ParseInt32(value(3));
  auto time = pg::ParseInt32(value(5));
  auto memory = pg::ParseInt32(value(6));
  auto size = pg::ParseInt64(value(7));
  if (errors::Err err = errors::Join(
          {number.err, created.err, format.err, time.err, memory.err, size.err})) {
    return {{}, err};
  }
  s.number = number.value;
  s.createdAt = created.value;
  s.message = std::string(value(2));
  s.format = static_cast<models::PackageFormat>(format.value);
  s.manifestSha256 = std::string(value(4));
  s.timeLimit = time.value;
  s.memoryLimit = memory.value;
  s.size = size.value;
  s.active = value(8) == "t";
  return {s, nullptr};
}

}  // namespace

std::shared_ptr<const RevisionContents::Kept> RevisionContents::Find(const Key& key) {
  sync::MutexLock lock(mu_);
  auto it = kept_.find(key);
  if (it == kept_.end()) return nullptr;
  it->second.second = ++clock_;
  return it->second.first;
}

void RevisionContents::Keep(const Key& key, std::shared_ptr<const models::RevisionContent> content,
                            std::set<std::string> publicFiles, std::size_t bytes) {
  if (bytes > kMaxBytes / 4) return;  // one revision never takes the most of it
  auto kept = std::make_shared<Kept>(Kept{std::move(content), std::move(publicFiles), bytes});
  sync::MutexLock lock(mu_);
  if (auto old = kept_.find(key); old != kept_.end()) bytes_ -= old->second.first->bytes;
  kept_[key] = {std::move(kept), ++clock_};
  bytes_ += bytes;
  while (bytes_ > kMaxBytes && !kept_.empty()) {
    auto oldest = std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
      return a.second.second < b.second.second;
    });
    bytes_ -= oldest->second.first->bytes;
    kept_.erase(oldest);
  }
}

errors::Err RollBackWith(pg::Tx& tx, const errors::Err& err) {
  errors::Err rollback = tx.Rollback();
  // The storage's own errors (a missing revision, say) keep their code.
  if (errors::Find<errors::Error>(err) != nullptr && errors::Find<pg::ServerError>(err) == nullptr) {
    return rollback ? errors::Join({err, handlePgErr(rollback)}) : err;
  }
  return handlePgErr(errors::Join({err, rollback}));
}

std::string TextArray(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

std::string NumberArray(const std::vector<std::int64_t>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(items[i]);
  }
  out.push_back('}');
  return out;
}

errors::Err ApplyActivation(const Context& ctx, pg::Queryer& tx, std::int32_t problemId,
                            const services::Activation& a) {
  auto updated = tx.Exec(ctx, kUpdateShownProblem, a.name, a.description, a.timeLimit,
                         a.memoryLimit, problemId);
  if (updated.err) return updated.err;
  if (updated.value == 0) return NotFound("problem " + std::to_string(problemId) + " not found");
  if (auto r = tx.Exec(ctx, kDeleteGroups, problemId); r.err) return r.err;
  if (errors::Err err = InsertGroupRows(ctx, tx, problemId, a.groups)) return err;
  if (a.html) {
    if (auto r = tx.Exec(ctx, kUpsertStatement, problemId, *a.html); r.err) return r.err;
  }
  return nullptr;
}

RevisionStorage::RevisionStorage(std::shared_ptr<pg::Pool> db, pg::Share* downloads,
                                 const logging::Logger* log, FileCache* cache)
    : db_(std::move(db)),
      downloads_(downloads),
      log_(log),
      cache_(cache),
      missingTables_(errors::StorageError(nullptr, errors::ErrConflict,
                                          "the tables of revisions were not looked for")) {}

errors::Err RevisionStorage::FindTables(const Context& ctx) {
  auto rows = db_->QueryRow(ctx, kFindTables);
  if (rows.err) return handlePgErr(rows.err);
  if (auto missing = rows.value.Value(0, 0)) {
    missingTables_ =
        errors::StorageError(nullptr, errors::ErrConflict,
                             "the database lacks the table(s) " + std::string(*missing) +
                                 " that keep revisions and their files: load deploy/schema.sql");
  } else {
    missingTables_ = nullptr;
  }
  return nullptr;
}

errors::Result<std::optional<std::pair<std::int32_t, std::string>>>
RevisionStorage::LatestManifest(const Context& ctx, std::int32_t problemId) {
  if (missingTables_) return {std::nullopt, missingTables_};
  auto rows = db_->Query(ctx, kLatestManifest, problemId);
  if (rows.err) return {std::nullopt, handlePgErr(rows.err)};
  if (rows.value.RowCount() == 0) {
    return {std::nullopt, NotFound("problem " + std::to_string(problemId) + " not found")};
  }
  auto number = rows.value.Value(0, 1);
  if (!number) return {std::nullopt, nullptr};
  auto parsed = pg::ParseInt32(*number);
  if (parsed.err) return {std::nullopt, handlePgErr(parsed.err)};
  return {std::make_pair(parsed.value, std::string(rows.value.Value(0, 2).value_or(""))), nullptr};
}

errors::Result<std::unique_ptr<services::RevisionImport>> RevisionStorage::BeginImport(
    const Context&) {
  if (missingTables_) return {nullptr, missingTables_};
  return {NewRevisionImport(db_, log_), nullptr};
}

errors::Result<std::vector<models::RevisionSummary>> RevisionStorage::ListRevisions(
    const Context& ctx, std::int32_t problemId) {
  if (missingTables_) return {{}, missingTables_};
  auto rows = db_->Query(ctx, kListRevisions, problemId);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  if (rows.value.RowCount() == 0) {
    return {{}, NotFound("problem " + std::to_string(problemId) + " not found")};
  }
  std::vector<models::RevisionSummary> list;
  for (int r = 0; r < rows.value.RowCount(); ++r) {
    if (!rows.value.Value(r, 0)) continue;  // the problem, without revisions
    auto s = ScanSummary(rows.value, r, problemId);
    if (s.err) return {{}, handlePgErr(s.err)};
    list.push_back(std::move(s.value));
  }
  return {std::move(list), nullptr};
}

errors::Result<std::pair<models::Revision, std::set<std::string>>> RevisionStorage::ReadRevision(
    const Context& ctx, std::int32_t problemId, std::int32_t number) {
  if (missingTables_) return {{}, missingTables_};
  // Not there: whether the problem is.
  auto missing = [&]() -> errors::Result<std::pair<models::Revision, std::set<std::string>>> {
    auto exists = db_->Query(ctx, kProblemExists, problemId);
    if (exists.err) return {{}, handlePgErr(exists.err)};
    if (exists.value.RowCount() == 0) {
      return {{}, NotFound("problem " + std::to_string(problemId) + " not found")};
    }
    return {{}, NotFound(RevisionName(problemId, number))};
  };
  // A revision never changes: once its content was read, the summary (the active flag moves)
  // is all that is asked of the database.
  auto head = db_->Query(ctx, kReadSummary, number, number, problemId);
  if (head.err) return {{}, handlePgErr(head.err)};
  if (head.value.RowCount() == 0) return missing();
  auto current = ScanSummary(head.value, 0, problemId);
  if (current.err) return {{}, handlePgErr(current.err)};
  if (auto kept = contents_.Find({problemId, current.value.number})) {
    return {{models::Revision{std::move(current.value), kept->content}, kept->publicFiles},
            nullptr};
  }
  auto rows = db_->Query(ctx, kReadRevision, number, number, problemId);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  if (rows.value.RowCount() == 0) return missing();  // deleted since
  auto summary = ScanSummary(rows.value, 0, problemId);
  if (summary.err) return {{}, handlePgErr(summary.err)};
  auto content = ParseContentJson(rows.value.Value(0, kSummaryColumnCount).value_or("{}"));
  if (content.err) return {{}, handlePgErr(content.err)};
  std::pair<models::Revision, std::set<std::string>> out;
  out.first.summary = std::move(summary.value);
  auto shared = std::make_shared<models::RevisionContent>(std::move(content.value));
  auto files = ParseFileRows(rows.value.Value(0, kSummaryColumnCount + 1).value_or("[]"),
                             shared->files, out.second);
  if (files) return {{}, handlePgErr(files)};
  out.first.content = shared;
  contents_.Keep({problemId, out.first.summary.number}, std::move(shared), out.second,
                 rows.value.Value(0, kSummaryColumnCount).value_or("").size() +
                     rows.value.Value(0, kSummaryColumnCount + 1).value_or("").size());
  return {std::move(out), nullptr};
}

errors::Err RevisionStorage::ActivateRevision(const Context& ctx, std::int32_t problemId,
                                              std::int32_t number,
                                              const services::Activation& activation) {
  if (missingTables_) return missingTables_;
  auto tx = db_->Begin();
  if (tx.err) return handlePgErr(tx.err);
  const Context storing = tx.value->Bounded(ctx);
  auto fail = [&](const errors::Err& err) { return RollBackWith(*tx.value, err); };
  auto set = tx.value->Exec(storing, kSetActive, number, problemId, problemId, number);
  if (set.err) return fail(set.err);
  if (set.value == 0) return fail(NotFound(RevisionName(problemId, number)));
  if (errors::Err err = ApplyActivation(storing, *tx.value, problemId, activation)) {
    return fail(err);
  }
  if (errors::Err err = tx.value->Commit()) return handlePgErr(err);
  return nullptr;
}

errors::Err RevisionStorage::DeleteRevision(const Context& ctx, std::int32_t problemId,
                                            std::int32_t number) {
  if (missingTables_) return missingTables_;
  auto tx = db_->Begin();
  if (tx.err) return handlePgErr(tx.err);
  const Context storing = tx.value->Bounded(ctx);
  auto fail = [&](const errors::Err& err) { return RollBackWith(*tx.value, err); };
  auto head = tx.value->Query(storing, kLockHead, problemId);
  if (head.err) return fail(head.err);
  if (head.value.RowCount() == 0) {
    auto exists = tx.value->Query(storing, kProblemExists, problemId);
    if (exists.err) return fail(exists.err);
    if (exists.value.RowCount() == 0) {
      return fail(NotFound("problem " + std::to_string(problemId) + " not found"));
    }
    return fail(NotFound(RevisionName(problemId, number)));
  }
  if (head.value.Value(0, 0) == std::to_string(number)) {
    return fail(errors::StorageError(
        nullptr, errors::ErrConflict,
        "revision " + std::to_string(number) + " is the active revision of problem " +
            std::to_string(problemId) + ": activate another one before deleting it"));
  }
  auto deleted = tx.value->Exec(storing, kDeleteRevision, problemId, number);
  if (deleted.err) return fail(deleted.err);
  if (deleted.value == 0) return fail(NotFound(RevisionName(problemId, number)));
  if (errors::Err err = tx.value->Commit()) return handlePgErr(err);
  return nullptr;
}

errors::Result<std::map<std::string, services::StoredFile>> RevisionStorage::StoredFiles(
    const Context& ctx, std::int32_t problemId, std::int32_t number) {
  if (missingTables_) return {{}, missingTables_};
  auto rows = db_->Query(ctx, kStoredFiles, problemId, number);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  std::map<std::string, services::StoredFile> files;
  for (int r = 0; r < rows.value.RowCount(); ++r) {
    auto id = pg::ParseInt64(rows.value.Value(r, 1).value_or(""));
    auto size = pg::ParseInt64(rows.value.Value(r, 3).value_or(""));
    if (errors::Err err = errors::Join({id.err, size.err})) return {{}, handlePgErr(err)};
    services::StoredFile f{id.value, std::string(rows.value.Value(r, 2).value_or("")), size.value,
                           rows.value.Value(r, 5) == "t", std::nullopt,
                           std::string(rows.value.Value(r, 6).value_or(""))};
    if (auto crc = rows.value.Value(r, 4)) {
      auto parsed = pg::ParseInt64(*crc);
      if (!parsed.err) f.crc32 = static_cast<std::uint32_t>(parsed.value);
    }
    files.emplace(std::string(rows.value.Value(r, 0).value_or("")), std::move(f));
  }
  return {std::move(files), nullptr};
}

errors::Result<services::StoredFile> RevisionStorage::FindFile(const Context& ctx,
                                                               std::int32_t problemId,
                                                               const std::string& sha256) {
  if (missingTables_) return {{}, missingTables_};
  auto rows = db_->Query(ctx, kFindFile, sha256, problemId);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  if (rows.value.RowCount() == 0) {
    return {{}, NotFound("no revision of problem " + std::to_string(problemId) +
                         " holds the file " + sha256)};
  }
  auto id = pg::ParseInt64(rows.value.Value(0, 0).value_or(""));
  auto size = pg::ParseInt64(rows.value.Value(0, 1).value_or(""));
  if (errors::Err err = errors::Join({id.err, size.err})) return {{}, handlePgErr(err)};
  return {{id.value, sha256, size.value, rows.value.Value(0, 2) == "t", std::nullopt, ""},
          nullptr};
}

std::unique_ptr<transport::TestDataReader> RevisionStorage::ReadFile(
    const services::StoredFile& file, std::int64_t offset) {
  auto fromDatabase = [db = db_, downloads = downloads_, file,
                       reads = databaseReads_](std::int64_t from) {
    ++*reads;
    return NewFileReader(db, downloads, file.id, file.sha256, file.size, from);
  };
  if (cache_ == nullptr) return fromDatabase(offset);
  return cache_->Read(file, offset, fromDatabase);
}

errors::Result<std::int64_t> RevisionStorage::CollectGarbage(const Context& ctx) {
  if (missingTables_) return {0, missingTables_};
  std::int64_t removed = 0;
  for (;;) {
    auto tx = db_->Begin();
    if (tx.err) return {removed, handlePgErr(tx.err)};
    const Context storing = tx.value->Bounded(ctx);
    auto candidates = tx.value->Query(storing, kUnreferencedFiles);
    if (candidates.err) return {removed, RollBackWith(*tx.value, candidates.err)};
    const int count = candidates.value.RowCount();
    if (count == 0) {
      (void)tx.value->Rollback();
      return {removed, nullptr};
    }
    std::vector<std::string> ids;
    for (int r = 0; r < count; ++r) ids.emplace_back(candidates.value.Value(r, 0).value_or("0"));
    auto deleted = tx.value->Exec(storing, kDeleteUnreferenced, TextArray(ids));
    if (deleted.err) return {removed, RollBackWith(*tx.value, deleted.err)};
    if (errors::Err err = tx.value->Commit()) return {removed, handlePgErr(err)};
    removed += deleted.value;
    if (count < 1000) return {removed, nullptr};
  }
}

}  // namespace tester::storage
