// A page of the problem list: which page is asked for, and what it holds.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "internal/models/models.h"
#include "internal/models/problem_details.h"

namespace tester::models {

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

  friend bool operator==(const ProblemPageQuery&, const ProblemPageQuery&) = default;
};

struct ProblemPage {
  std::vector<ListedProblem> Problems;
  bool More = false;  // problems beyond this page exist
};

}  // namespace tester::models
