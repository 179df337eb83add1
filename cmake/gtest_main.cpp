// The main of every test binary: GoogleTest's own, except that a run in which some test
// skipped and none failed exits with kSkippedStatus, which CTest reports as a skip (a
// skipped case must never read as passed).
#include <gtest/gtest.h>

namespace {
constexpr int kSkippedStatus = 77;
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0) {
    return kSkippedStatus;
  }
  return status;
}
