// An import's transaction: its files (the new ones' bytes with one COPY each, in rows of
// kStoredRowBytes as test data), then the revision and what activation changes.
#include <algorithm>
#include <exception>
#include <future>
#include <map>

#include "internal/lib/zip/sha256.h"
#include "internal/storage/errhandling.h"
#include "internal/storage/problem.h"
#include "internal/storage/revisions.h"
#include "internal/storage/test_data.h"

namespace tester::storage {
namespace {

// Every file of the import, sorted by hash so that imports sharing files lock them in one
// order; a file stored already is locked (the update) until the commit, so that no removal
// of unreferenced files takes it meanwhile. inserted: not stored before.
constexpr std::string_view kClaimFiles =
    "INSERT INTO files (sha256, size)\n"
    "SELECT sha256, size FROM unnest(?::text[], ?::bigint[]) AS u(sha256, size) ORDER BY sha256\n"
    "ON CONFLICT (sha256) DO UPDATE SET size = EXCLUDED.size\n"
    "RETURNING id, sha256, (xmax = 0) AS inserted";
constexpr std::string_view kCopyFileRows =
    "COPY file_chunks (file_id, seq, data) FROM STDIN (FORMAT binary)";
constexpr std::string_view kEnsureHead =
    "INSERT INTO problem_revision_heads (problem_id, last_number)\n"
    "SELECT id, 0 FROM problems WHERE id = ? ON CONFLICT (problem_id) DO NOTHING";
constexpr std::string_view kLockHead =
    "SELECT last_number, active_number FROM problem_revision_heads WHERE problem_id = ?\n"
    "FOR UPDATE";
constexpr std::string_view kLatest =
    "SELECT number, manifest_sha256 FROM problem_revisions WHERE problem_id = ?\n"
    "ORDER BY number DESC LIMIT 1";
constexpr std::string_view kAdvanceHead =
    "UPDATE problem_revision_heads SET last_number = ?,\n"
    "  active_number = CASE WHEN ? THEN ? ELSE active_number END\n"
    "WHERE problem_id = ?";
constexpr std::string_view kInsertHead =
    "INSERT INTO problem_revision_heads (problem_id, last_number, active_number) VALUES (?, 1, 1)";
constexpr std::string_view kInsertStatement =
    "INSERT INTO problem_statements (problem_id, html) VALUES (?, ?)";
constexpr std::string_view kInsertRevision =
    "INSERT INTO problem_revisions (problem_id, number, message, source_format, manifest_sha256,\n"
    "  time_limit, memory_limit, size, content)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?::jsonb)";
constexpr std::string_view kInsertRevisionFiles =
    "INSERT INTO revision_files (problem_id, number, path, file_id, public)\n"
    "SELECT ?::integer, ?::integer, u.path, f.id, u.public\n"
    "FROM unnest(?::text[], ?::text[], ?::boolean[]) AS u(path, sha256, public)\n"
    "JOIN files f ON f.sha256 = u.sha256";
constexpr std::string_view kDurableCommit =
    "SELECT set_config('synchronous_commit', 'on', true)\n"
    "WHERE current_setting('synchronous_commit') = 'off'";

constexpr std::string_view kCopyHeader{"PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0", 19};
// Bytes handed over at a time: whole rows, about a mebibyte.
constexpr std::size_t kPieceBytes = 129 * kStoredRowBytes;

void PutBigEndian(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// One row of file_chunks in COPY's binary format.
void FrameRow(std::string& out, std::int64_t fileId, std::int32_t seq, std::string_view data) {
  PutBigEndian(out, 3, 2);
  PutBigEndian(out, 8, 4);
  PutBigEndian(out, static_cast<std::uint64_t>(fileId), 8);
  PutBigEndian(out, 4, 4);
  PutBigEndian(out, static_cast<std::uint32_t>(seq), 4);
  PutBigEndian(out, data.size(), 4);
  out.append(data);
}

class Import final : public services::RevisionImport {
 public:
  Import(std::shared_ptr<pg::Pool> db, const logging::Logger* log)
      : db_(std::move(db)), log_(log) {
    pending_.reserve(kPieceBytes);
    sending_.reserve(kPieceBytes);
  }
  ~Import() override { (void)waitSent(); }

  errors::Result<std::vector<std::string>> Claim(
      const Context& ctx, const std::vector<models::FileRef>& files) override {
    if (errors::Err err = begin()) return {{}, err};
    std::map<std::string, std::int64_t> distinct;
    for (const auto& f : files) distinct.emplace(f.sha256, f.size);
    std::vector<std::string> hashes;
    std::string sizes = "{";
    for (const auto& [sha, size] : distinct) {
      if (!hashes.empty()) sizes.push_back(',');
      hashes.push_back(sha);
      sizes += std::to_string(size);
      sizes_[sha] = size;
    }
    sizes.push_back('}');
    if (hashes.empty()) return {{}, nullptr};
    auto rows = tx_->Query(tx_->Bounded(ctx), kClaimFiles, TextArray(hashes), sizes);
    if (rows.err) return {{}, fail(rows.err)};
    std::vector<std::string> missing;
    for (int r = 0; r < rows.value.RowCount(); ++r) {
      auto id = pg::ParseInt64(rows.value.Value(r, 0).value_or(""));
      if (id.err) return {{}, fail(id.err)};
      if (rows.value.Value(r, 2) == "t") {
        std::string sha(rows.value.Value(r, 1).value_or(""));
        ids_[sha] = id.value;
        missing.push_back(std::move(sha));
      }
    }
    return {std::move(missing), nullptr};
  }

  // Every new file goes into one COPY, begun by the first and ended by Commit. The bytes are
  // gathered here, a piece of whole rows at a time, while the piece before is hashed, framed
  // and sent on a task of its own, so that unpacking overlaps with the rest; the
  // transaction is the task's while a piece is in flight. A file whose bytes do not hash to
  // it fails the import at its last piece.
  errors::Err Write(const Context& ctx, const std::string& sha256,
                    const services::Producer& produce) override {
    if (failed_) return failed_;
    auto id = ids_.find(sha256);
    if (id == ids_.end()) {
      return fail(errors::New("pg: the file " + sha256 + " was not claimed as a new file"));
    }
    if (!copying_) {
      if (errors::Err err = tx_->CopyFrom(ctx, kCopyFileRows)) return fail(err);
      copying_ = true;
      header_ = true;
    }
    auto file = std::make_shared<FileBeingSent>();
    file->id = id->second;
    file->sha256 = sha256;
    std::int64_t size = 0;
    errors::Err sendErr;
    errors::Err produced = produce([&](std::string_view bytes) -> errors::Err {
      size += static_cast<std::int64_t>(bytes.size());
      while (!bytes.empty()) {
        const std::size_t take = std::min(kPieceBytes - pending_.size(), bytes.size());
        pending_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (pending_.size() == kPieceBytes) {
          if (errors::Err err = hand(ctx, file, false)) {
            sendErr = err;
            return err;
          }
        }
      }
      return nullptr;
    });
    if (!sendErr && !produced && size != sizes_[sha256]) {
      produced = errors::New("pg: the file " + sha256 + " was given " + std::to_string(size) +
                             " bytes instead of " + std::to_string(sizes_[sha256]));
    }
    if (!sendErr && !produced) sendErr = hand(ctx, file, true);
    if (sendErr) return fail(sendErr);
    if (produced) {
      (void)waitSent();
      return fail(produced);
    }
    written_ += size;
    return nullptr;
  }

  errors::Result<services::ImportOutcome> Commit(const Context& ctx,
                                                 const services::NewRevision& n) override {
    if (errors::Err err = begin()) return {{}, err};
    if (errors::Err err = endCopy(ctx)) return {{}, err};
    const Context storing = tx_->Bounded(ctx);
    const models::RevisionSummary& s = n.revision.summary;
    services::ImportOutcome outcome;
    bool active = true;
    if (n.problemId == 0) {
      models::Problem problem;
      problem.Name = n.activation.name;
      problem.Description = n.activation.description.value_or("");
      problem.TimeLimit = n.activation.timeLimit;
      problem.MemoryLimit = n.activation.memoryLimit;
      auto id = InsertProblemRows(storing, *tx_, problem, n.activation.groups);
      if (id.err) return {{}, fail(id.err)};
      outcome.problemId = id.value;
      outcome.number = 1;
      if (auto r = tx_->Exec(storing, kInsertStatement, id.value, n.activation.html.value_or(""));
          r.err) {
        return {{}, fail(r.err)};
      }
      if (auto r = tx_->Exec(storing, kInsertHead, id.value); r.err) return {{}, fail(r.err)};
    } else {
      outcome.problemId = n.problemId;
      if (auto r = tx_->Exec(storing, kEnsureHead, n.problemId); r.err) return {{}, fail(r.err)};
      auto head = tx_->Query(storing, kLockHead, n.problemId);
      if (head.err) return {{}, fail(head.err)};
      if (head.value.RowCount() == 0) {
        return {{}, fail(errors::StorageError(
                        nullptr, errors::ErrNotFound,
                        "problem " + std::to_string(n.problemId) + " not found"))};
      }
      auto last = pg::ParseInt32(head.value.Value(0, 0).value_or(""));
      if (last.err) return {{}, fail(last.err)};
      auto latest = tx_->Query(storing, kLatest, n.problemId);
      if (latest.err) return {{}, fail(latest.err)};
      if (latest.value.RowCount() > 0 && latest.value.Value(0, 1) == s.manifestSha256) {
        auto number = pg::ParseInt32(latest.value.Value(0, 0).value_or(""));
        (void)tx_->Rollback();
        failed_ = errors::New("pg: the import was answered already");
        return {{n.problemId, number.value, true}, number.err};
      }
      outcome.number = last.value + 1;
      active = n.activate || !head.value.Value(0, 1).has_value();
      if (auto r = tx_->Exec(storing, kAdvanceHead, outcome.number, active, outcome.number,
                             n.problemId);
          r.err) {
        return {{}, fail(r.err)};
      }
    }
    if (auto r = tx_->Exec(storing, kInsertRevision, outcome.problemId, outcome.number, s.message,
                           static_cast<std::int32_t>(s.format), s.manifestSha256, s.timeLimit,
                           s.memoryLimit, s.size, ContentJson(n.revision.content));
        r.err) {
      return {{}, fail(r.err)};
    }
    std::vector<std::string> paths;
    std::vector<std::string> hashes;
    std::string flags = "{";
    for (const auto& f : n.revision.content.files) {
      if (!paths.empty()) flags.push_back(',');
      paths.push_back(f.path);
      hashes.push_back(f.sha256);
      flags += n.publicFiles.count(f.path) != 0 ? "t" : "f";
    }
    flags.push_back('}');
    auto linked = tx_->Exec(storing, kInsertRevisionFiles, outcome.problemId, outcome.number,
                            TextArray(paths), TextArray(hashes), flags);
    if (linked.err) return {{}, fail(linked.err)};
    if (linked.value != static_cast<std::int64_t>(paths.size())) {
      return {{}, fail(errors::New("pg: " + std::to_string(linked.value) +
                                   " files of the revision were stored instead of " +
                                   std::to_string(paths.size())))};
    }
    if (active && n.problemId != 0) {
      if (errors::Err err = ApplyActivation(storing, *tx_, n.problemId, n.activation)) {
        return {{}, fail(err)};
      }
    }
    if (auto r = tx_->Exec(storing, kDurableCommit); r.err) return {{}, fail(r.err)};
    if (errors::Err err = tx_->Commit()) {
      LogIfCommitUnknown(log_, outcome.problemId, err);
      failed_ = handlePgErr(err);
      return {{}, failed_};
    }
    failed_ = errors::New("pg: the import was committed already");
    if (log_ != nullptr && written_ > 0) {
      log_->Debug("revision stored", logging::String("problem_id", std::to_string(outcome.problemId)),
                  logging::String("revision", std::to_string(outcome.number)),
                  logging::String("bytes_written", std::to_string(written_)));
    }
    return {outcome, nullptr};
  }

 private:
  struct FileBeingSent {
    std::int64_t id = 0;
    std::string sha256;
    zip::Sha256 hash;  // the sending task's
    std::int32_t seq = 0;
  };

  // Hands pending_ (whole rows of file, its last piece when last) to the sending task once
  // the piece before is sent; pending_ takes the buffer of that piece back.
  errors::Err hand(const Context& ctx, const std::shared_ptr<FileBeingSent>& file, bool last) {
    if (errors::Err err = waitSent()) return err;
    std::swap(pending_, sending_);
    pending_.clear();
    const bool header = header_;
    header_ = false;
    try {
      inflight_ = std::async(std::launch::async, [this, &ctx, file, last, header] {
        const std::string& raw = sending_;
        file->hash.Update(raw);
        framed_.clear();
        if (header) framed_.append(kCopyHeader);
        for (std::size_t at = 0; at < raw.size(); at += kStoredRowBytes) {
          FrameRow(framed_, file->id, file->seq++,
                   std::string_view(raw).substr(at, std::min(kStoredRowBytes, raw.size() - at)));
        }
        rows_ += (raw.size() + kStoredRowBytes - 1) / kStoredRowBytes;
        if (errors::Err err = tx_->CopyData(ctx, framed_)) return err;
        if (last && file->hash.Hex() != file->sha256) {
          return errors::New("pg: the bytes given for the file " + file->sha256 +
                             " do not hash to it");
        }
        return errors::Err();
      });
    } catch (const std::exception& e) {
      return errors::New(std::string("pg: cannot start the writing of a file: ") + e.what());
    }
    return nullptr;
  }

  errors::Err waitSent() { return inflight_.valid() ? inflight_.get() : errors::Err(); }

  // Ends the COPY of the new files, if one runs, and checks that every row arrived.
  errors::Err endCopy(const Context& ctx) {
    if (!copying_) return nullptr;
    copying_ = false;
    if (errors::Err err = waitSent()) return fail(err);
    std::string end;
    PutBigEndian(end, 0xFFFF, 2);
    if (errors::Err err = tx_->CopyData(ctx, end)) return fail(err);
    auto copied = tx_->EndCopy(ctx);
    if (copied.err) return fail(copied.err);
    if (copied.value != static_cast<std::int64_t>(rows_)) {
      return fail(errors::New("pg: " + std::to_string(copied.value) +
                              " pieces of files were stored instead of " + std::to_string(rows_)));
    }
    return nullptr;
  }

  errors::Err begin() {
    if (tx_ || failed_) return failed_;
    auto tx = db_->Begin();
    if (tx.err) {
      failed_ = handlePgErr(tx.err);
      return failed_;
    }
    tx_ = std::move(tx.value);
    return nullptr;
  }

  // Ends the transaction at once; every later call gives the same error.
  errors::Err fail(const errors::Err& err) {
    if (failed_) return failed_;
    failed_ = tx_ ? RollBackWith(*tx_, err) : handlePgErr(err);
    return failed_;
  }

  std::shared_ptr<pg::Pool> db_;
  const logging::Logger* log_;  // may be null
  std::unique_ptr<pg::Tx> tx_;  // rolled back by its destructor unless committed
  bool copying_ = false;  // the COPY of new files runs
  bool header_ = false;   // the next piece starts the COPY
  std::string pending_;   // bytes of whole rows gathered for the next piece
  std::string sending_;   // the piece in flight; the task's until waitSent
  std::string framed_;    // the task's: that piece as COPY rows
  std::size_t rows_ = 0;  // rows framed; the task's until waitSent
  std::future<errors::Err> inflight_;
  std::map<std::string, std::int64_t> ids_;    // new files: their rows
  std::map<std::string, std::int64_t> sizes_;  // every file claimed
  std::int64_t written_ = 0;
  errors::Err failed_;
};

}  // namespace

std::unique_ptr<services::RevisionImport> NewRevisionImport(std::shared_ptr<pg::Pool> db,
                                                            const logging::Logger* log) {
  return std::make_unique<Import>(std::move(db), log);
}

}  // namespace tester::storage
