// Reading a problem and its details from the columns of a statement's row, as the full
// view and the list select them. For the storage package only.
#pragma once

#include <string_view>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"
#include "internal/models/problem_details.h"
#include "internal/storage/pg/rows.h"

namespace tester::storage {

// The groups as the statements give them, "strategy:tests,..." ("1:3,2:0").
errors::Result<std::vector<models::TestGroupData>> ParseGroups(std::string_view text);
// The statement HTML, test data size and groups at columns col, col + 1 and col + 2.
errors::Result<models::ProblemDetails> ScanDetails(const pg::Rows& rows, int row, int col);
// The seven columns of a problem, in table order, from column 0.
errors::Result<models::Problem> ScanProblem(const pg::Rows& rows, int row);

}  // namespace tester::storage
