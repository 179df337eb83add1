#include "internal/storage/test_data.h"

#include <algorithm>
#include <utility>

#include "internal/storage/errhandling.h"
#include "internal/storage/problem.h"

namespace tester::storage {
namespace {

constexpr std::string_view kInsertTestData =
    "INSERT INTO problem_test_data DEFAULT VALUES RETURNING id";
constexpr std::string_view kInsertTestChunk =
    "INSERT INTO problem_test_chunks (test_data_id, seq, data) VALUES (?, ?, decode(?, 'hex'))";
constexpr std::string_view kInsertStatement =
    "INSERT INTO problem_statements (problem_id, html) VALUES (?, ?)";
constexpr std::string_view kLinkTestData =
    "UPDATE problem_test_data SET problem_id = ?, size = ? WHERE id = ?";
constexpr std::string_view kDurableCommit = "SET LOCAL synchronous_commit = on";
constexpr std::string_view kReadTestChunk =
    "SELECT encode(data, 'hex') FROM problem_test_chunks WHERE test_data_id = ? AND seq = ?";

class Draft final : public services::ProblemDraft {
 public:
  explicit Draft(std::unique_ptr<pg::Tx> tx) : tx_(std::move(tx)) {}

  errors::Err Append(const Context& ctx, std::string_view bytes) override {
    if (failed_) return failed_;
    while (!bytes.empty()) {
      const std::size_t room = models::kTestDataChunkBytes - pending_.size();
      if (pending_.empty() && bytes.size() >= models::kTestDataChunkBytes) {
        // A whole piece straight from the caller's bytes, without the copy into pending_.
        if (errors::Err err = store(ctx, bytes.substr(0, models::kTestDataChunkBytes))) {
          return err;
        }
        bytes.remove_prefix(models::kTestDataChunkBytes);
        continue;
      }
      const std::size_t take = std::min(room, bytes.size());
      pending_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (pending_.size() == models::kTestDataChunkBytes) {
        if (errors::Err err = store(ctx, pending_)) return err;
        pending_.clear();
      }
    }
    return nullptr;
  }

  errors::Result<std::int32_t> Commit(const Context& ctx, const models::Problem& problem,
                                      const std::vector<models::TestGroupData>& groups,
                                      std::string_view statementHtml) override {
    if (failed_) return {0, failed_};
    if (!pending_.empty()) {
      if (errors::Err err = store(ctx, pending_)) return {0, err};
      pending_.clear();
    }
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
      failed_ = handlePgErr(err);
      return {0, failed_};
    }
    failed_ = errors::New("pg: the creation was committed already");
    return {id.value, nullptr};
  }

 private:
  errors::Err insertTestData(const Context& ctx) {
    auto rows = tx_->QueryRow(ctx, kInsertTestData);
    if (rows.err) return fail(rows.err);
    auto id = pg::ParseInt64(rows.value.Value(0, 0).value_or(""));
    if (id.err) return fail(id.err);
    dataId_ = id.value;
    return nullptr;
  }

  errors::Err store(const Context& ctx, std::string_view piece) {
    if (dataId_ == 0) {
      if (errors::Err err = insertTestData(ctx)) return err;
    }
    auto r = tx_->Exec(ctx, kInsertTestChunk, dataId_, seq_, HexEncode(piece));
    if (r.err) return fail(r.err);
    ++seq_;
    size_ += static_cast<std::int64_t>(piece.size());
    return nullptr;
  }

  // Ends the transaction at once; every later call gives the same error.
  errors::Err fail(const errors::Err& err) {
    errors::Err rollbackErr = tx_->Rollback();
    failed_ = handlePgErr(errors::Join({err, rollbackErr}));
    return failed_;
  }

  std::unique_ptr<pg::Tx> tx_;  // rolled back by its destructor unless committed
  std::string pending_;         // bytes of the piece being filled
  std::int64_t dataId_ = 0;     // the problem_test_data row, 0 until inserted
  std::int32_t seq_ = 0;        // number of the next piece
  std::int64_t size_ = 0;       // bytes stored so far
  errors::Err failed_;
};

class Reader final : public models::TestDataReader {
 public:
  Reader(std::shared_ptr<pg::Pool> db, std::int32_t problemId, std::int64_t dataId,
         std::int64_t size)
      : db_(std::move(db)), problemId_(problemId), dataId_(dataId), size_(size) {}

  errors::Result<std::optional<std::string>> Next(const Context& ctx) override {
    if (offset_ >= size_) return {std::nullopt, nullptr};
    auto rows = db_->Query(ctx, kReadTestChunk, dataId_, seq_);
    if (rows.err) return {std::nullopt, handlePgErr(rows.err)};
    if (rows.value.RowCount() == 0) return {std::nullopt, gone()};
    auto piece = HexDecode(rows.value.Value(0, 0).value_or(""));
    // A piece that does not fit what the size promised is never sent on.
    if (!piece || piece->empty() ||
        static_cast<std::int64_t>(piece->size()) > size_ - offset_) {
      return {std::nullopt, gone()};
    }
    offset_ += static_cast<std::int64_t>(piece->size());
    ++seq_;
    return {std::move(piece), nullptr};
  }

  std::int64_t Size() const override { return size_; }

 private:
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
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::unique_ptr<services::ProblemDraft> NewProblemDraft(std::unique_ptr<pg::Tx> tx) {
  return std::make_unique<Draft>(std::move(tx));
}

std::unique_ptr<models::TestDataReader> NewTestDataReader(std::shared_ptr<pg::Pool> db,
                                                          std::int32_t problemId,
                                                          std::int64_t dataId,
                                                          std::int64_t size) {
  return std::make_unique<Reader>(std::move(db), problemId, dataId, size);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  char* o = out.data();
  for (unsigned char b : bytes) {
    *o++ = kDigits[b >> 4];
    *o++ = kDigits[b & 0xF];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

}  // namespace tester::storage
