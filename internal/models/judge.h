// What a judge needs of a problem beyond its own fields: its test groups, the statement's
// HTML and its stored test data, and pages of the problem list.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"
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

// One problem of a list; Details is set only when the list was asked for them.
struct ListedProblem {
  Problem Fields;
  std::optional<ProblemDetails> Details;
};

// Which part of the problem list to give: the problems with ids above AfterId, in id order,
// at most Limit of them, and no more rows than fit ByteBudget bytes of text (always at
// least one).
struct ProblemPageQuery {
  std::int64_t AfterId = std::numeric_limits<std::int64_t>::min();
  std::int32_t Limit = 50;
  bool WithDetails = false;
  std::int64_t ByteBudget = 3 << 20;
};

struct ProblemPage {
  std::vector<ListedProblem> Problems;
  bool More = false;  // problems beyond this page exist
};

// A problem's stored test data, read in pieces of at most kTestDataChunkBytes.
class TestDataReader {
 public:
  virtual ~TestDataReader() = default;
  // The next piece; std::nullopt once all Size() bytes have been given. A failure (also
  // when the problem was deleted in the middle) ends the reading.
  virtual errors::Result<std::optional<std::string>> Next(const Context& ctx) = 0;
  virtual std::int64_t Size() const = 0;
};

}  // namespace tester::models
