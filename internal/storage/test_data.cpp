#include "internal/storage/test_data.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

#include "internal/storage/errhandling.h"
#include "internal/storage/problem.h"

namespace tester::storage {
namespace {

constexpr std::string_view kInsertTestData =
    "INSERT INTO problem_test_data DEFAULT VALUES RETURNING id";
constexpr std::string_view kInsertTestChunk =
    "INSERT INTO problem_test_chunks (test_data_id, seq, data) VALUES (?, ?, ?)";
constexpr std::string_view kInsertStatement =
    "INSERT INTO problem_statements (problem_id, html) VALUES (?, ?)";
constexpr std::string_view kLinkTestData =
    "UPDATE problem_test_data SET problem_id = ?, size = ? WHERE id = ?";
// Asynchronous commits become synchronous for this transaction; every other setting (local,
// on, remote_write, remote_apply) already waits for at least the local flush and is kept.
constexpr std::string_view kDurableCommit =
    "SELECT set_config('synchronous_commit', 'on', true)\n"
    "WHERE current_setting('synchronous_commit') = 'off'";
constexpr std::string_view kReadTestChunk =
    "SELECT encode(data, 'hex') FROM problem_test_chunks WHERE test_data_id = ? AND seq = ?";

// Fills a piece in pending_ while the previous one is written on a task of its own, so that
// receiving and writing overlap; the transaction is used by one task at a time: the writing
// task while a piece is in flight, the caller's once wait() has returned.
class Draft final : public services::ProblemDraft {
 public:
  Draft(std::unique_ptr<pg::Tx> tx, const logging::Logger* log) : tx_(std::move(tx)), log_(log) {
    pending_.reserve(models::kTestDataChunkBytes);
  }
  ~Draft() override { (void)wait(); }

  // A failure of the task shows at the next hand-over, at most a piece later.
  errors::Err Append(const Context& ctx, std::string_view bytes) override {
    while (!bytes.empty()) {
      const std::size_t take =
          std::min(models::kTestDataChunkBytes - pending_.size(), bytes.size());
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (pending_.size() == models::kTestDataChunkBytes) {
        if (errors::Err err = flush(ctx)) return err;
      }
    }
    return nullptr;
  }

  errors::Result<std::int32_t> Commit(const Context& ctx, const models::Problem& problem,
                                      const std::vector<models::TestGroupData>& groups,
                                      std::string_view statementHtml) override {
    if (!pending_.empty()) {
      if (errors::Err err = flush(ctx)) return {0, err};
    }
    if (errors::Err err = wait()) return {0, err};
    if (dataId_ == 0) {
      if (errors::Err err = insertTestData(ctx)) return {0, err};
    }
    auto id = InsertProblemRows(ctx, *tx_, problem, groups);
    if (id.err) return {0, fail(id.err)};
    if (auto r = tx_->Exec(ctx, kInsertStatement, id.value, statementHtml); r.err) {
      return {0, fail(r.err)};
    }
    if (auto r = tx_->Exec(ctx, kLinkTestData, id.value, size_, dataId_); r.err) {
      return {0, fail(r.err)};
    }
    // The client is told the id only after this: the commit waits for its log to reach
    // disk even where the server commits asynchronously, so that a problem answered with
    // its id survives a crash of the database server with all its test data.
    if (auto r = tx_->Exec(ctx, kDurableCommit); r.err) return {0, fail(r.err)};
    if (errors::Err err = tx_->Commit()) {
      LogIfCommitUnknown(log_, id.value, err);
      failed_ = handlePgErr(err);
      return {0, failed_};
    }
    failed_ = errors::New("pg: the creation was committed already");
    return {id.value, nullptr};
  }

 private:
  // Hands the full piece to a writing task once the previous piece is stored.
  errors::Err flush(const Context& ctx) {
    if (errors::Err err = wait()) return err;
    try {
      inflight_ = std::async(std::launch::async, [this, ctx, piece = std::move(pending_)]() mutable {
        return store(ctx, std::move(piece));
      });
    } catch (const std::exception& e) {
      return fail(
          errors::New(std::string("pg: cannot start the writing of test data: ") + e.what()));
    }
    pending_ = std::string();
    pending_.reserve(models::kTestDataChunkBytes);
    return nullptr;
  }

  // Waits for the piece in flight; gives the first failure of any.
  errors::Err wait() {
    if (inflight_.valid()) (void)inflight_.get();  // its failure is in failed_
    return failed_;
  }

  errors::Err insertTestData(const Context& ctx) {
    auto rows = tx_->QueryRow(ctx, kInsertTestData);
    if (rows.err) return fail(rows.err);
    auto id = pg::ParseInt64(rows.value.Value(0, 0).value_or(""));
    if (id.err) return fail(id.err);
    dataId_ = id.value;
    return nullptr;
  }

  errors::Err store(const Context& ctx, std::string piece) {
    if (dataId_ == 0) {
      if (errors::Err err = insertTestData(ctx)) return err;
    }
    const auto bytes = static_cast<std::int64_t>(piece.size());
    std::vector<pg::Arg> args;
    args.reserve(3);
    args.emplace_back(dataId_);
    args.emplace_back(seq_);
    args.emplace_back(pg::Bytes{std::move(piece)});
    auto r = tx_->Run(ctx, kInsertTestChunk, std::move(args));
    if (r.err) return fail(r.err);
    ++seq_;
    size_ += bytes;
    return nullptr;
  }

  // Ends the transaction at once; every later call gives the same error.
  errors::Err fail(const errors::Err& err) {
    errors::Err rollbackErr = tx_->Rollback();
    failed_ = handlePgErr(errors::Join({err, rollbackErr}));
    return failed_;
  }

  std::unique_ptr<pg::Tx> tx_;         // rolled back by its destructor unless committed
  const logging::Logger* log_;         // may be null
  std::string pending_;                // bytes of the piece being filled
  std::future<errors::Err> inflight_;  // the piece being written, if any
  // Touched by the writing task while a piece is in flight, by the caller otherwise.
  std::int64_t dataId_ = 0;  // the problem_test_data row, 0 until inserted
  std::int32_t seq_ = 0;     // number of the next piece
  std::int64_t size_ = 0;    // bytes stored so far
  errors::Err failed_;
};

// Reads the next piece while the caller sends the one it was given: at most two pieces are
// in memory, and the database and the network work side by side.
class Reader final : public models::TestDataReader {
 public:
  Reader(std::shared_ptr<pg::Pool> db, std::int32_t problemId, std::int64_t dataId,
         std::int64_t size)
      : db_(std::move(db)), problemId_(problemId), dataId_(dataId), size_(size) {}
  ~Reader() override {
    if (next_.valid()) next_.wait();
  }

  errors::Result<std::optional<std::string>> Next(const Context& ctx) override {
    if (offset_ >= size_) return {std::nullopt, nullptr};
    auto piece = next_.valid() ? next_.get() : fetch(ctx, seq_);
    if (piece.err) return {std::nullopt, piece.err};
    // A piece that does not fit what the size promised is never given on.
    if (piece.value.empty() || static_cast<std::int64_t>(piece.value.size()) > size_ - offset_) {
      return {std::nullopt, gone()};
    }
    offset_ += static_cast<std::int64_t>(piece.value.size());
    ++seq_;
    if (offset_ < size_) {
      try {
        next_ = std::async(std::launch::async, [this, ctx, seq = seq_] { return fetch(ctx, seq); });
      } catch (const std::exception&) {
        // Read it when it is asked for instead.
      }
    }
    return {std::move(piece.value), nullptr};
  }

  std::int64_t Size() const override { return size_; }

 private:
  errors::Result<std::string> fetch(const Context& ctx, std::int32_t seq) const {
    auto rows = db_->Query(ctx, kReadTestChunk, dataId_, seq);
    if (rows.err) return {{}, handlePgErr(rows.err)};
    if (rows.value.RowCount() == 0) return {{}, gone()};
    auto piece = HexDecode(rows.value.Value(0, 0).value_or(""));
    if (!piece) return {{}, gone()};
    return {std::move(*piece), nullptr};
  }

  errors::Err gone() const {
    return errors::StorageError(nullptr, errors::ErrNotFound,
                                "the test data of problem " + std::to_string(problemId_) +
                                    " changed or were deleted during the download");
  }

  std::shared_ptr<pg::Pool> db_;
  const std::int32_t problemId_;
  const std::int64_t dataId_;
  const std::int64_t size_;
  std::int64_t offset_ = 0;
  std::int32_t seq_ = 0;
  std::future<errors::Result<std::string>> next_;  // piece seq_, being read
};

// Digit pairs by byte, and the value of each character (-1 for a non-digit): pieces of a
// mebibyte pass through these twice per upload and download.
struct HexTables {
  char pairs[256][2];
  std::int16_t values[256];
  constexpr HexTables() : pairs(), values() {
    constexpr char kDigits[] = "0123456789abcdef";
    for (int b = 0; b < 256; ++b) {
      pairs[b][0] = kDigits[b >> 4];
      pairs[b][1] = kDigits[b & 0xF];
      values[b] = -1;
    }
    for (int d = 0; d < 10; ++d) values['0' + d] = static_cast<std::int16_t>(d);
    for (int d = 0; d < 6; ++d) {
      values['a' + d] = static_cast<std::int16_t>(10 + d);
      values['A' + d] = static_cast<std::int16_t>(10 + d);
    }
  }
};
constexpr HexTables kHex;

}  // namespace

std::unique_ptr<services::ProblemDraft> NewProblemDraft(std::unique_ptr<pg::Tx> tx,
                                                        const logging::Logger* log) {
  return std::make_unique<Draft>(std::move(tx), log);
}

std::unique_ptr<models::TestDataReader> NewTestDataReader(std::shared_ptr<pg::Pool> db,
                                                          std::int32_t problemId,
                                                          std::int64_t dataId, std::int64_t size) {
  return std::make_unique<Reader>(std::move(db), problemId, dataId, size);
}

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  for (unsigned char b : bytes) {
    std::memcpy(o, kHex.pairs[b], 2);
    o += 2;
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(hex.data());
  int bad = 0;  // ORed over all digits: checked once, not per byte
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = kHex.values[in[2 * i]], lo = kHex.values[in[2 * i + 1]];
    bad |= hi | lo;
    out[i] = static_cast<char>((static_cast<unsigned>(hi) << 4) | static_cast<unsigned>(lo));
  }
  if (bad < 0) return std::nullopt;
  return out;
}

}  // namespace tester::storage
