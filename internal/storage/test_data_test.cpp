#include "internal/storage/test_data.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "internal/storage/pool_test_fixture.h"

namespace tester::storage {
namespace {

class TestDataReaderTest : public PoolTest {
 protected:
  // Stores size bytes of test data in rows of kStoredRowBytes; gives the data row's id.
  std::int64_t StoreTestData(std::int64_t size) {
    Exec(
        "INSERT INTO problems (name, description, time_limit, memory_limit) "
        "VALUES ('p', 'd', 1, 1)");
    Exec("INSERT INTO problem_test_data (problem_id, size) SELECT max(id), " +
         std::to_string(size) + " FROM problems");
    const std::string rows = std::to_string((size + kStoredRowBytes - 1) / kStoredRowBytes);
    Exec(
        "INSERT INTO problem_test_chunks (test_data_id, seq, data) "
        "SELECT (SELECT max(id) FROM problem_test_data), s - 1, "
        "substring(decode(repeat('ab', " +
        std::to_string(kStoredRowBytes) +
        "), 'hex') "
        "FROM 1 FOR least(" +
        std::to_string(kStoredRowBytes) + ", " + std::to_string(size) + " - (s - 1) * " +
        std::to_string(kStoredRowBytes) +
        ")) "
        "FROM generate_series(1, " +
        rows + ") AS s");
    return std::stoll(Value("SELECT max(id) FROM problem_test_data"));
  }
};

// However many downloads read at once, and however far each reads ahead, their statements
// hold no more connections than the share has places: the piece asked for waits for one,
// the pieces ahead are not read without one.
TEST_F(TestDataReaderTest, ReadersTakeNoMoreConnectionsThanTheirShare) {
  const std::int64_t size = 6 * static_cast<std::int64_t>(models::kTestDataChunkBytes) + 5;
  const std::int64_t dataId = StoreTestData(size);
  pg::Share share(2);
  std::vector<std::thread> readers;
  std::atomic<int> complete = 0;
  for (int i = 0; i < 12; ++i) {
    readers.emplace_back([&] {
      auto reader = NewTestDataReader(pool_, &share, 1, dataId, size);
      std::int64_t got = 0;
      for (;;) {
        auto piece = reader->Next(Context());
        ASSERT_FALSE(piece.err) << piece.err.Text();
        if (!piece.value) break;
        got += static_cast<std::int64_t>(piece.value->size());
      }
      if (got == size) ++complete;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(complete.load(), 12);
  EXPECT_LE(pool_->GetStats().opened, 2);
  EXPECT_EQ(share.Taken(), 0);
}

// A reader waiting for a place gives up with its context.
TEST_F(TestDataReaderTest, AReaderWaitsForAPlaceWithinItsContext) {
  const std::int64_t dataId = StoreTestData(100);
  pg::Share share(1);
  ASSERT_TRUE(share.TryTake());
  auto reader = NewTestDataReader(pool_, &share, 1, dataId, 100);
  auto piece =
      reader->Next(Context().WithDeadline(Context::Clock::now() + std::chrono::milliseconds(100)));
  EXPECT_TRUE(errors::Is(piece.err, ErrContextDeadlineExceeded)) << piece.err.Text();
  share.Give();
  auto again = reader->Next(Context());
  ASSERT_FALSE(again.err) << again.err.Text();
  ASSERT_TRUE(again.value);
  EXPECT_EQ(again.value->size(), 100u);
}

}  // namespace
}  // namespace tester::storage
