// What a problem holds beyond its own fields: its test groups, the statement's HTML and the
// size of its stored test data, and the size of the pieces those data travel in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/models/testgroup.h"

namespace tester::models {

// The largest piece of stored test data: uploads are kept, and downloads sent, in pieces of
// at most this many bytes.
inline constexpr std::size_t kTestDataChunkBytes = 1 << 20;

struct ProblemDetails {
  std::vector<TestGroupData> Groups;  // in id order, TestAmount counted from the tests
  std::string StatementHtml;          // empty when none was kept
  std::int64_t TestDataSize = 0;      // 0 when none is stored

  friend bool operator==(const ProblemDetails&, const ProblemDetails&) = default;
};

}  // namespace tester::models
