#include "internal/storage/test_data.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/storage/copy_rows.h"
#include "internal/storage/errhandling.h"
#include "internal/storage/pg/share.h"
#include "internal/storage/problem.h"

namespace tester::storage {
namespace {

constexpr std::string_view kFindTestData =
    "SELECT d.id, d.size FROM problems p\n"
    "LEFT JOIN problem_test_data d ON d.problem_id = p.id\n"
    "WHERE p.id = ?";
constexpr std::string_view kInsertTestData =
    "INSERT INTO problem_test_data DEFAULT VALUES RETURNING id";
constexpr std::string_view kCopyTestRows =
    "COPY problem_test_chunks (test_data_id, seq, data) FROM STDIN (FORMAT binary)";
constexpr std::string_view kLinkTestData =
    "UPDATE problem_test_data SET problem_id = ?, size = ? WHERE id = ?";
constexpr std::int32_t kRowsPerPiece =
    static_cast<std::int32_t>(models::kTestDataChunkBytes / kStoredRowBytes);
// The rows from seq on whose bytes add up to at most a piece (at least one row, as no row is
// larger than a piece), read in binary form: the bytes as stored. The LIMIT on the rows in
// key order makes the plan a walk along the primary key that yields them sorted, so that the
// running sum needs no sort of a mebibyte (which a bitmap scan would need). The LIMIT is
// part of the text, as a generic plan would have to guess a parameter's.
constexpr std::string_view kReadTestPiece =
    "SELECT data FROM (\n"
    "  SELECT seq, data, sum(octet_length(data)) OVER (ORDER BY seq) AS upto\n"
    "  FROM (SELECT seq, data FROM problem_test_chunks\n"
    "        WHERE test_data_id = ? AND seq >= ? ORDER BY seq LIMIT 129) AS c) AS r\n"
    "WHERE upto <= ? ORDER BY seq";
// The same over the pieces of a stored file.
constexpr std::string_view kReadFilePiece =
    "SELECT data FROM (\n"
    "  SELECT seq, data, sum(octet_length(data)) OVER (ORDER BY seq) AS upto\n"
    "  FROM (SELECT seq, data FROM file_chunks\n"
    "        WHERE file_id = ? AND seq >= ? ORDER BY seq LIMIT 129) AS c) AS r\n"
    "WHERE upto <= ? ORDER BY seq";
static_assert(kRowsPerPiece == 129, "the LIMIT of kReadTestPiece");

// Rows sent to the server per hand-over: about a mebibyte.
constexpr std::size_t kRowsPerBatch = 128;
constexpr std::size_t kBatchBytes = kRowsPerBatch * (kRowHeaderBytes + kStoredRowBytes);

// Frames the test data as rows of problem_test_chunks (kStoredRowBytes each, the last one
// shorter) in a COPY that runs while the upload goes on. The framed rows fill a batch in
// pending_ while the previous batch is sent on a task of its own, so that receiving and
// writing overlap; the transaction is used by one task at a time: the sending task while a
// batch is in flight, the caller's once wait() has returned.
class Draft final : public services::ProblemDraft {
 public:
  Draft(std::shared_ptr<pg::Pool> db, const logging::Logger* log) : db_(std::move(db)), log_(log) {
    pending_.reserve(kCopyHeader.size() + kBatchBytes);
  }
  ~Draft() override { (void)wait(); }

  // A failure of the task shows at the next hand-over, at most a batch later.
  errors::Err Append(const Context& ctx, std::string_view bytes) override {
    if (bytes.empty()) return nullptr;
    if (dataId_ == 0) {
      if (errors::Err err = begin()) return err;
      if (errors::Err err = insertTestData(ctx)) return err;
      if (errors::Err err = tx_->CopyFrom(ctx, kCopyTestRows)) return rollBackWith(err);
      pending_.append(kCopyHeader);
    }
    while (!bytes.empty()) {
      if (rowFill_ == 0) startRow();
      const std::size_t take = std::min(kStoredRowBytes - rowFill_, bytes.size());
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      rowFill_ += take;
      size_ += static_cast<std::int64_t>(take);
      if (rowFill_ == kStoredRowBytes) {
        rowFill_ = 0;
        if (pending_.size() >= kBatchBytes) {
          if (errors::Err err = flush(ctx)) return err;
        }
      }
    }
    return nullptr;
  }

  errors::Result<std::int32_t> Commit(const Context& ctx, const models::Problem& problem,
                                      const std::vector<models::TestGroupData>& groups,
                                      std::string_view statementHtml) override {
    if (errors::Err err = wait()) return {0, err};
    if (dataId_ == 0) {
      if (errors::Err err = begin()) return {0, err};
      if (errors::Err err = insertTestData(ctx)) return {0, err};
    } else {
      if (rowFill_ > 0) endShortRow();
      PutCopyEnd(pending_);
      if (errors::Err err = flush(ctx)) return {0, err};
      if (errors::Err err = wait()) return {0, err};
      auto copied = tx_->EndCopy(ctx);
      if (copied.err) return {0, rollBackWith(copied.err)};
      if (copied.value != seq_) {
        return {0, rollBackWith(errors::New("pg: " + std::to_string(copied.value) +
                                            " rows of test data "
                                            "were stored instead of " +
                                            std::to_string(seq_)))};
      }
    }
    const Context storing = tx_->Bounded(ctx);
    auto id = InsertProblemRows(storing, *tx_, problem, groups);
    if (id.err) return {0, rollBackWith(id.err)};
    if (errors::Err err = InsertStatementRow(storing, *tx_, id.value, statementHtml)) {
      return {0, rollBackWith(err)};
    }
    if (auto r = tx_->Exec(storing, kLinkTestData, id.value, size_, dataId_); r.err) {
      return {0, rollBackWith(r.err)};
    }
    // The client is told the id only after this: the commit waits for its log to reach
    // disk even where the server commits asynchronously, so that a problem answered with
    // its id survives a crash of the database server with all its test data.
    if (errors::Err err = MakeCommitDurable(storing, *tx_)) return {0, rollBackWith(err)};
    if (errors::Err err = tx_->Commit()) {
      LogIfCommitUnknown(log_, id.value, err);
      failed_ = handlePgErr(err);
      return {0, failed_};
    }
    failed_ = errors::New("pg: the creation was committed already");
    return {id.value, nullptr};
  }

 private:
  // The header of row seq_, sized for a full row; rowLength_ is where its data length is.
  void startRow() {
    PutRowHeader(pending_, dataId_, seq_, kStoredRowBytes);
    rowLength_ = pending_.size() - 4;
    ++seq_;
  }

  // The last row holds fewer bytes than a full one.
  void endShortRow() {
    std::string length;
    PutBigEndian(length, rowFill_, 4);
    pending_.replace(rowLength_, 4, length);
    rowFill_ = 0;
  }

  // Hands the batch to a sending task once the previous batch is sent.
  errors::Err flush(const Context& ctx) {
    if (errors::Err err = wait()) return err;
    try {
      inflight_ = std::async(std::launch::async, [this, ctx, batch = std::move(pending_)] {
        if (errors::Err err = tx_->CopyData(ctx, batch)) return rollBackWith(err);
        return errors::Err();
      });
    } catch (const std::exception& e) {
      return rollBackWith(
          errors::New(std::string("pg: cannot start the writing of test data: ") + e.what()));
    }
    pending_ = std::string();
    pending_.reserve(kCopyHeader.size() + kBatchBytes);
    return nullptr;
  }

  // The transaction, begun with the first bytes kept (or at the commit): until then the
  // draft holds no connection.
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

  // Waits for the batch in flight; gives the first failure of any.
  errors::Err wait() {
    if (inflight_.valid()) (void)inflight_.get();  // its failure is in failed_
    return failed_;
  }

  errors::Err insertTestData(const Context& ctx) {
    auto rows = tx_->QueryRow(ctx, kInsertTestData);
    if (rows.err) return rollBackWith(rows.err);
    auto id = pg::ParseInt64(rows.value.Value(0, 0).value_or(""));
    if (id.err) return rollBackWith(id.err);
    dataId_ = id.value;
    return nullptr;
  }

  // Ends the transaction at once; every later call gives the same error.
  errors::Err rollBackWith(const errors::Err& err) {
    errors::Err rollbackErr = tx_->Rollback();
    failed_ = handlePgErr(errors::Join({err, rollbackErr}));
    return failed_;
  }

  std::shared_ptr<pg::Pool> db_;
  std::unique_ptr<pg::Tx> tx_;         // rolled back by its destructor unless committed
  const logging::Logger* log_;         // may be null
  std::string pending_;                // framed rows not yet handed over
  std::future<errors::Err> inflight_;  // the batch being sent, if any
  // The caller's, never touched by the sending task.
  std::int64_t dataId_ = 0;    // the problem_test_data row, 0 until inserted
  std::int32_t seq_ = 0;       // rows begun
  std::size_t rowFill_ = 0;    // bytes in the row being filled (0: none begun)
  std::size_t rowLength_ = 0;  // where in pending_ that row's data length is
  std::int64_t size_ = 0;      // bytes framed so far
  errors::Err failed_;         // read by the caller only after wait()
};

// Reads the next pieces while the caller sends the one it was given. One statement yields a
// piece more slowly than gRPC sends it (the server hands its rows over in small writes, each
// a thread wake-up here; bench/HISTORY.md has the figures), so up to kPiecesAhead statements
// run at once, each on a connection of its own: memory stays at a few pieces whatever the
// data's size.
// Where the next piece starts is known only once the one before it is read; the pieces after
// it are read on the guess that every piece holds kRowsPerPiece rows, as all rows but the
// last do since rows are kStoredRowBytes, and a guess that turns out wrong is dropped unread.
class Reader final : public transport::TestDataReader {
 public:
  // Reads rows of dataId with readPiece; changed names what a failure says changed. From
  // offset on, which falls in a row of kStoredRowBytes as every row but the last is.
  Reader(std::shared_ptr<pg::Pool> db, pg::Share* share, std::string_view readPiece,
         std::string changed, std::int64_t dataId, std::int64_t size, std::int64_t offset = 0)
      : db_(std::move(db)),
        share_(share),
        readPiece_(readPiece),
        changed_(std::move(changed)),
        dataId_(dataId),
        size_(size) {
    const std::int64_t row = std::min(offset, size) / static_cast<std::int64_t>(kStoredRowBytes);
    seq_ = static_cast<std::int32_t>(row);
    offset_ = row * static_cast<std::int64_t>(kStoredRowBytes);
    skip_ = std::min(offset, size) - offset_;
    guessSeq_ = seq_;
    guessOffset_ = offset_;
  }
  ~Reader() override { dropAhead(); }

  errors::Result<std::optional<std::string>> Next(const Context& ctx) override {
    if (offset_ >= size_) return {std::nullopt, nullptr};
    if (!ahead_.empty() && ahead_.front().seq != seq_) dropAhead();
    errors::Result<FetchedRows> piece;
    if (ahead_.empty()) {
      if (share_ != nullptr) {
        if (errors::Err err = share_->Take(ctx)) return {std::nullopt, handlePgErr(err)};
      }
      const pg::SharePlace place(share_);
      piece = fetch(ctx, seq_);
      guessSeq_ = seq_ + kRowsPerPiece;
      guessOffset_ = offset_ + kFullPieceBytes;
    } else {
      piece = ahead_.front().piece.get();
      ahead_.pop_front();
    }
    if (piece.err) return {std::nullopt, piece.err};
    // A piece that does not fit what the size promised is never given on.
    if (piece.value.bytes.empty() ||
        static_cast<std::int64_t>(piece.value.bytes.size()) > size_ - offset_) {
      return {std::nullopt, changedMidDownload()};
    }
    offset_ += static_cast<std::int64_t>(piece.value.bytes.size());
    seq_ += piece.value.rows;
    if (piece.value.rows != kRowsPerPiece) {
      // Rows of other sizes (written by earlier versions): one piece ahead, where it is known
      // to start.
      dropAhead();
      guessSeq_ = seq_;
      guessOffset_ = offset_;
      readAhead(ctx, 1);
    } else {
      readAhead(ctx, kPiecesAhead);
    }
    if (skip_ > 0) {
      // The first piece of a read from an offset starts inside its first row.
      piece.value.bytes.erase(0, static_cast<std::size_t>(skip_));
      skip_ = 0;
      if (piece.value.bytes.empty()) return Next(ctx);
    }
    return {std::move(piece.value.bytes), nullptr};
  }

 private:
  struct FetchedRows {
    std::string bytes;
    std::int32_t rows = 0;
  };
  struct PendingRead {
    std::int32_t seq;                                // the row it starts at
    std::future<errors::Result<FetchedRows>> piece;  // being read
  };

  static constexpr std::size_t kPiecesAhead = 2;
  static constexpr std::int64_t kFullPieceBytes =
      static_cast<std::int64_t>(kRowsPerPiece) * static_cast<std::int64_t>(kStoredRowBytes);

  // Starts reads from the guessed next piece on until `count` are in flight or the guess
  // reaches the end of the data. A read that cannot be started is made when it is asked for.
  void readAhead(const Context& ctx, std::size_t count) {
    while (ahead_.size() < count && guessOffset_ < size_) {
      // Only while the downloads' share of the pool has room: otherwise the caller reads
      // the piece when it gets there.
      if (share_ != nullptr && !share_->TryTake()) return;
      pg::SharePlace place(share_);
      try {
        ahead_.push_back(
            {guessSeq_, std::async(std::launch::async,
                                   [this, ctx, seq = guessSeq_,
                                    held = std::make_shared<pg::SharePlace>(std::move(place))] {
                                     auto piece = fetch(ctx, seq);
                                     held->Release();
                                     return piece;
                                   })});
      } catch (const std::exception&) {
        return;
      }
      guessSeq_ += kRowsPerPiece;
      guessOffset_ += kFullPieceBytes;
    }
  }

  // Waits for the reads in flight and forgets them (and their failures).
  void dropAhead() {
    for (PendingRead& a : ahead_) a.piece.wait();
    ahead_.clear();
  }

  errors::Result<FetchedRows> fetch(const Context& ctx, std::int32_t seq) const {
    auto rows = db_->QueryBinary(ctx, readPiece_, dataId_, seq,
                                 static_cast<std::int64_t>(models::kTestDataChunkBytes));
    if (rows.err) return {{}, handlePgErr(rows.err)};
    if (rows.value.RowCount() == 0) return {{}, changedMidDownload()};
    FetchedRows piece;
    piece.rows = rows.value.RowCount();
    std::size_t bytes = 0;
    for (int r = 0; r < piece.rows; ++r) {
      const auto row = rows.value.Value(r, 0);
      if (!row) return {{}, changedMidDownload()};
      bytes += row->size();
    }
    piece.bytes.reserve(bytes);
    for (int r = 0; r < piece.rows; ++r) piece.bytes.append(*rows.value.Value(r, 0));
    return {std::move(piece), nullptr};
  }

  errors::Err changedMidDownload() const {
    return errors::StorageError(nullptr, errors::ErrNotFound,
                                changed_ + " changed or were deleted during the download");
  }

  std::shared_ptr<pg::Pool> db_;
  pg::Share* share_;  // may be null: no bound
  const std::string_view readPiece_;
  const std::string changed_;
  const std::int64_t dataId_;
  const std::int64_t size_;
  std::int64_t offset_ = 0;
  std::int64_t skip_ = 0;          // bytes of the next piece before the offset asked for
  std::int32_t seq_ = 0;           // the row the next piece starts at
  std::int32_t guessSeq_ = 0;      // where the next read ahead starts, on the guess
  std::int64_t guessOffset_ = 0;   // the offset of its first byte, on the guess
  std::deque<PendingRead> ahead_;  // reads in flight, in order
};

}  // namespace

std::unique_ptr<services::ProblemDraft> NewProblemDraft(std::shared_ptr<pg::Pool> db,
                                                        const logging::Logger* log) {
  return std::make_unique<Draft>(std::move(db), log);
}

std::unique_ptr<transport::TestDataReader> NewTestDataReader(std::shared_ptr<pg::Pool> db,
                                                             pg::Share* share,
                                                             std::int32_t problemId,
                                                             std::int64_t dataId,
                                                             std::int64_t size) {
  return std::make_unique<Reader>(std::move(db), share, kReadTestPiece,
                                  "the test data of problem " + std::to_string(problemId),
                                  dataId, size);
}

std::unique_ptr<transport::TestDataReader> NewFileReader(std::shared_ptr<pg::Pool> db,
                                                         pg::Share* share, std::int64_t fileId,
                                                         const std::string& sha256,
                                                         std::int64_t size, std::int64_t offset) {
  return std::make_unique<Reader>(std::move(db), share, kReadFilePiece, "the file " + sha256,
                                  fileId, size, offset);
}

errors::Result<std::unique_ptr<services::ProblemDraft>> ProblemStorage::BeginProblem(
    const Context&) {
  if (missingTables_) return {nullptr, nullptr};
  return {NewProblemDraft(db_, log_), nullptr};
}

errors::Result<std::unique_ptr<transport::TestDataReader>> ProblemStorage::ReadTestData(
    const Context& ctx, std::int32_t id) {
  if (missingTables_) return {nullptr, missingTables_};
  auto rows = db_->QueryRow(ctx, kFindTestData, id);
  if (rows.err) return {nullptr, handlePgErr(rows.err)};
  const auto dataId = rows.value.Value(0, 0);
  if (!dataId) {
    return {nullptr,
            errors::StorageError(nullptr, errors::ErrConflict,
                                 "problem " + std::to_string(id) + " has no stored test data")};
  }
  auto data = pg::ParseInt64(*dataId);
  auto size = pg::ParseInt64(rows.value.Value(0, 1).value_or(""));
  if (data.err || size.err) return {nullptr, handlePgErr(errors::Join({data.err, size.err}))};
  return {NewTestDataReader(db_, &downloads_, id, data.value, size.value), nullptr};
}

}  // namespace tester::storage
