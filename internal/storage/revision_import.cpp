// An import's transaction: its new files' bytes in one COPY (rows of kStoredRowBytes, as test
// data), their names, then the revision and what activation changes.
#include <algorithm>
#include <atomic>
#include <exception>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "internal/lib/sync/mutex.h"
#include "internal/lib/zip/sha256.h"
#include "internal/lib/zip/stream_writer.h"
#include "internal/storage/copy_rows.h"
#include "internal/storage/errhandling.h"
#include "internal/storage/problem.h"
#include "internal/storage/revisions.h"
#include "internal/storage/test_data.h"

namespace tester::storage {
namespace {

// The files stored before that a revision references, held until the commit so that no
// removal of unreferenced files takes them meanwhile (it skips rows locked so).
constexpr std::string_view kHoldFiles =
    "SELECT id FROM files WHERE sha256 = ANY(?::text[]) ORDER BY sha256 FOR KEY SHARE";
// Ids for files written before they are named, from the column's own sequence.
constexpr std::string_view kReserveIds =
    "SELECT nextval(pg_get_serial_sequence('files', 'id')) FROM generate_series(1, ?::integer)";
// Names written files by their hashes, in hash order so that imports that share files lock
// them in one order; a hash stored already keeps its row (locked until the commit), and the
// id returned is that row's.
constexpr std::string_view kNameFiles =
    "INSERT INTO files (id, sha256, size, crc32) OVERRIDING SYSTEM VALUE\n"
    "SELECT id, sha256, size, crc32\n"
    "FROM unnest(?::bigint[], ?::text[], ?::bigint[], ?::bigint[]) AS u(id, sha256, size, crc32)\n"
    "ORDER BY sha256\n"
    "ON CONFLICT (sha256) DO UPDATE SET crc32 = coalesce(files.crc32, EXCLUDED.crc32)\n"
    "RETURNING id, sha256";
constexpr std::string_view kDropPieces = "DELETE FROM file_chunks WHERE file_id = ANY(?::bigint[])";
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
constexpr std::string_view kInsertRevision =
    "INSERT INTO problem_revisions (problem_id, number, message, source_format, manifest_sha256,\n"
    "  time_limit, memory_limit, size, content)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?::jsonb)";
constexpr std::string_view kInsertRevisionFiles =
    "INSERT INTO revision_files (problem_id, number, path, file_id, public, packed_sha256)\n"
    "SELECT ?::integer, ?::integer, u.path, f.id, u.public, nullif(u.packed, '')\n"
    "FROM unnest(?::text[], ?::text[], ?::boolean[], ?::text[]) AS u(path, sha256, public, packed)\n"
    "JOIN files f ON f.sha256 = u.sha256";
// Bytes handed over at a time: whole rows, about a mebibyte.
constexpr std::size_t kPieceBytes = 129 * kStoredRowBytes;
// Framed pieces that wait for the sending task at most: a few MiB, whatever the writers.
constexpr std::size_t kQueuedPieces = 8;

// One row of file_chunks in COPY's binary format.
void FrameRow(std::string& out, std::int64_t fileId, std::int32_t seq, std::string_view data) {
  PutRowHeader(out, fileId, seq, data.size());
  out.append(data);
}

struct WrittenFile {
  std::string sha256;
  std::int64_t size = 0;
  std::uint32_t crc32 = 0;
};

class Import final : public services::RevisionImport {
 public:
  Import(std::shared_ptr<pg::Pool> db, const logging::Logger* log)
      : db_(std::move(db)), log_(log) {}
  ~Import() override { stopSending(); }

  errors::Err Reserve(const Context& ctx, std::size_t count) override {
    if (errors::Err err = begin()) return err;
    if (count == 0) return nullptr;
    auto rows = tx_->Query(tx_->Bounded(ctx), kReserveIds, static_cast<std::int64_t>(count));
    if (rows.err) return fail(rows.err);
    for (int r = 0; r < rows.value.RowCount(); ++r) {
      auto id = pg::ParseInt64(rows.value.Value(r, 0).value_or(""));
      if (id.err) return fail(id.err);
      reserved_.push_back(id.value);
    }
    unnamed_.resize(count);
    return nullptr;
  }

  // Every file goes into one COPY, begun by the first and ended by NameWritten. Writes may run
  // on several threads at once (unpacking is most of their work): each gathers its file in
  // pieces of whole rows, hashes and frames them, and queues them for the one task that
  // sends, which alone uses the transaction until the COPY ends.
  errors::Result<std::pair<std::string, std::int64_t>> WriteUnnamed(
      const Context& ctx, std::size_t slot, const services::Producer& produce) override {
    if (slot >= reserved_.size()) {
      return {{}, note(errors::New("pg: no room was reserved for file " + std::to_string(slot)))};
    }
    auto written = writeRows(ctx, reserved_[slot], produce);
    if (written.err) return {{}, written.err};
    unnamed_[slot] = written.value;  // each slot is one writer's
    return {{written.value.sha256, written.value.size}, nullptr};
  }

  errors::Err NameWritten(const Context& ctx, const std::vector<std::string>& known) override {
    if (errors::Err err = begin()) return err;
    if (errors::Err err = endCopy(ctx)) return err;
    if (errors::Err err = holdKnown(ctx, known)) return err;
    // One row per hash: the first slot that holds it; the others' bytes go.
    struct Kept {
      std::int64_t id;
      const WrittenFile* file;
    };
    std::map<std::string, Kept> kept;  // by hash
    std::vector<std::int64_t> dropped;
    for (std::size_t i = 0; i < unnamed_.size(); ++i) {
      if (unnamed_[i].sha256.empty()) {
        return fail(errors::New("pg: file " + std::to_string(i) + " was never written"));
      }
      auto [it, added] = kept.try_emplace(unnamed_[i].sha256, Kept{reserved_[i], &unnamed_[i]});
      if (!added) dropped.push_back(reserved_[i]);
    }
    if (!kept.empty()) {
      std::vector<std::string> hashes;
      std::vector<std::int64_t> ids, sizes, crcs;
      for (const auto& [sha, k] : kept) {
        hashes.push_back(sha);
        ids.push_back(k.id);
        sizes.push_back(k.file->size);
        crcs.push_back(k.file->crc32);
      }
      const Context storing = tx_->Bounded(ctx);
      auto rows = tx_->Query(storing, kNameFiles, NumberArray(ids), TextArray(hashes),
                             NumberArray(sizes), NumberArray(crcs));
      if (rows.err) return fail(rows.err);
      for (int r = 0; r < rows.value.RowCount(); ++r) {
        auto id = pg::ParseInt64(rows.value.Value(r, 0).value_or(""));
        if (id.err) return fail(id.err);
        const Kept& mine = kept.at(std::string(rows.value.Value(r, 1).value_or("")));
        if (id.value != mine.id) {
          dropped.push_back(mine.id);  // stored before: ours go
        } else {
          written_ += mine.file->size;
        }
      }
    }
    if (!dropped.empty()) {
      if (auto r = tx_->Exec(tx_->Bounded(ctx), kDropPieces, NumberArray(dropped)); r.err) {
        return fail(r.err);
      }
    }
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
      if (errors::Err err =
              InsertStatementRow(storing, *tx_, id.value, n.activation.html.value_or(""))) {
        return {{}, fail(err)};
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
                           s.memoryLimit, s.size, ContentJson(*n.revision.content));
        r.err) {
      return {{}, fail(r.err)};
    }
    std::vector<std::string> paths;
    std::vector<std::string> hashes;
    std::vector<std::string> packed;
    std::vector<std::string> flags;
    for (const auto& f : n.revision.content->files) {
      paths.push_back(f.path);
      hashes.push_back(f.sha256);
      auto digest = n.packedByPath.find(f.path);
      packed.push_back(digest != n.packedByPath.end() ? digest->second : "");
      flags.push_back(n.publicFiles.count(f.path) != 0 ? "t" : "f");
    }
    auto linked = tx_->Exec(storing, kInsertRevisionFiles, outcome.problemId, outcome.number,
                            TextArray(paths), TextArray(hashes), TextArray(flags),
                            TextArray(packed));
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
    if (errors::Err err = MakeCommitDurable(storing, *tx_)) return {{}, fail(err)};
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
  // Holds the files of the hashes known (those stored before that the revision references)
  // until the commit: the removal of unreferenced files skips them.
  errors::Err holdKnown(const Context& ctx, const std::vector<std::string>& known) {
    std::set<std::string> distinct(known.begin(), known.end());
    if (distinct.empty()) return nullptr;
    auto held = tx_->Query(tx_->Bounded(ctx), kHoldFiles,
                           TextArray({distinct.begin(), distinct.end()}));
    if (held.err) return fail(held.err);
    if (static_cast<std::size_t>(held.value.RowCount()) != distinct.size()) {
      return fail(errors::StorageError(
          nullptr, errors::ErrConflict,
          "a file of the latest revision was removed during the import: import the package again"));
    }
    return nullptr;
  }

  // Stores the bytes of produce as rows of file fileId; gives their SHA-256, size and CRC-32.
  // Thread-safe: see WriteUnnamed.
  errors::Result<WrittenFile> writeRows(const Context& ctx, std::int64_t fileId,
                                        const services::Producer& produce) {
    if (errors::Err err = startSending(ctx)) return {{}, err};
    zip::Sha256 hash;
    std::uint32_t crc = 0;
    std::int32_t seq = 0;
    std::int64_t size = 0;
    std::string pending;
    pending.reserve(kPieceBytes);
    // Frames pending as the next rows of the file and queues them.
    auto hand = [&]() -> errors::Err {
      hash.Update(pending);
      crc = zip::Crc32(pending, crc);
      std::string framed;
      framed.reserve(pending.size() + (pending.size() / kStoredRowBytes + 1) * 32);
      std::size_t rows = 0;
      for (std::size_t at = 0; at < pending.size(); at += kStoredRowBytes, ++rows) {
        FrameRow(framed, fileId, seq++,
                 std::string_view(pending).substr(at, std::min(kStoredRowBytes, pending.size() - at)));
      }
      pending.clear();
      return enqueue(ctx, std::move(framed), rows);
    };
    errors::Err queueErr;
    errors::Err produced = produce([&](std::string_view bytes) -> errors::Err {
      size += static_cast<std::int64_t>(bytes.size());
      while (!bytes.empty()) {
        const std::size_t take = std::min(kPieceBytes - pending.size(), bytes.size());
        pending.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (pending.size() == kPieceBytes) {
          if (errors::Err err = hand()) {
            queueErr = err;
            return err;
          }
        }
      }
      return nullptr;
    });
    if (queueErr) return {{}, queueErr};
    if (produced) return {{}, note(produced)};
    if (!pending.empty()) {
      if (errors::Err err = hand()) return {{}, err};
    }
    return {{hash.Hex(), size, crc}, nullptr};
  }

  // The first failure of a Write, kept for Commit.
  errors::Err note(const errors::Err& err) {
    sync::MutexLock lock(mu_);
    if (!writeErr_) writeErr_ = err;
    cv_.notify_all();
    return writeErr_;
  }

  // Begins the COPY and its sending task, once.
  errors::Err startSending(const Context& ctx) {
    sync::MutexLock lock(mu_);
    if (writeErr_) return writeErr_;
    if (sending_) return nullptr;
    if (failed_) return failed_;
    if (errors::Err err = tx_->CopyFrom(ctx, kCopyFileRows)) {
      writeErr_ = err;
      return err;
    }
    queue_.emplace_back(kCopyHeader);
    try {
      sender_ = std::thread([this, ctx] { sendQueued(ctx); });
    } catch (const std::exception& e) {
      writeErr_ = errors::New(std::string("pg: cannot start the writing of files: ") + e.what());
      return writeErr_;
    }
    sending_ = true;
    return nullptr;
  }

  // Queues framed rows (rows of them) for the sending task, waiting while the queue is full.
  errors::Err enqueue(const Context& ctx, std::string framed, std::size_t rows) {
    sync::UniqueLock lock(mu_);
    while (queue_.size() >= kQueuedPieces && !writeErr_) {
      if (errors::Err err = ctx.Err()) return err;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (writeErr_) return writeErr_;
    rowsQueued_ += rows;
    queue_.push_back(std::move(framed));
    cv_.notify_all();
    return nullptr;
  }

  // The sending task: sends what is queued until the queue is closed and empty, or a send
  // fails.
  void sendQueued(Context ctx) {
    for (;;) {
      std::string next;
      {
        sync::UniqueLock lock(mu_);
        while (queue_.empty() && !closed_ && !writeErr_) cv_.wait(lock);
        if (writeErr_ || queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
      }
      if (errors::Err err = tx_->CopyData(ctx, next)) {
        (void)note(err);
        return;
      }
    }
  }

  // Ends the COPY of the new files, if one runs, and checks that every row arrived.
  errors::Err endCopy(const Context& ctx) {
    errors::Err written;
    std::size_t rows = 0;
    {
      sync::MutexLock lock(mu_);
      closed_ = true;
      cv_.notify_all();
      written = writeErr_;
      rows = rowsQueued_;
    }
    if (!sending_) return written ? fail(written) : nullptr;
    sender_.join();
    sending_ = false;
    {
      sync::MutexLock lock(mu_);
      written = writeErr_;
    }
    if (written) return fail(written);
    std::string end;
    PutCopyEnd(end);
    if (errors::Err err = tx_->CopyData(ctx, end)) return fail(err);
    auto copied = tx_->EndCopy(ctx);
    if (copied.err) return fail(copied.err);
    if (copied.value != static_cast<std::int64_t>(rows)) {
      return fail(errors::New("pg: " + std::to_string(copied.value) +
                              " pieces of files were stored instead of " + std::to_string(rows)));
    }
    return nullptr;
  }

  // Stops the sending task (the transaction is then rolled back with the import).
  void stopSending() {
    if (!sending_) return;
    {
      sync::MutexLock lock(mu_);
      closed_ = true;
      if (!writeErr_) writeErr_ = errors::New("pg: the import was dropped");
      cv_.notify_all();
    }
    sender_.join();
    sending_ = false;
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
  // The writing of new files: Writes queue framed rows, the sending task sends them.
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_ TESTER_GUARDED_BY(mu_);
  std::size_t rowsQueued_ TESTER_GUARDED_BY(mu_) = 0;
  bool closed_ TESTER_GUARDED_BY(mu_) = false;
  errors::Err writeErr_ TESTER_GUARDED_BY(mu_);
  bool sending_ = false;  // the sender runs; set under mu_, read alone once Writes are done
  std::thread sender_;
  std::vector<std::int64_t> reserved_;                        // ids of unnamed files
  std::vector<WrittenFile> unnamed_;     // what was written to them
  std::atomic<std::int64_t> written_ = 0;
  errors::Err failed_;
};

}  // namespace

std::unique_ptr<services::RevisionImport> NewRevisionImport(std::shared_ptr<pg::Pool> db,
                                                            const logging::Logger* log) {
  return std::make_unique<Import>(std::move(db), log);
}

}  // namespace tester::storage
