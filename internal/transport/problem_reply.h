// The mapping of stored problems onto ReadProblemResponse.Problem, shared by the read and
// the list calls.
#pragma once

#include "internal/lib/errors/errors.h"
#include "internal/models/models.h"
#include "internal/models/problem_details.h"
#include "internal/models/problem_page.h"
#include "proto/problem/v1/problem.pb.h"

namespace tester::transport {

// The problem's own fields; a field the problem lacks goes out as its proto3 default. Its
// texts are moved, not copied: pass an rvalue where the problem is not needed after.
void FillProblem(models::Problem stored, problem::v1::ReadProblemResponse::Problem& out);
// A FULL view of one problem takes at most this much encoded, so that a page holding it (or
// a read of it) stays well inside the 4 MiB that a client accepts by default.
inline constexpr std::size_t kMaxFullViewBytes = 3 << 20;
// The fields of the FULL view. A statement HTML that would make out pass kMaxFullViewBytes
// is left out, and statement_html_omitted says so.
void FillDetails(const models::ProblemDetails& details,
                 problem::v1::ReadProblemResponse::Problem& out);
// The bytes a length-delimited field of size bytes (a string, a message) takes encoded
// with a one-byte tag.
std::size_t EncodedFieldBytes(std::size_t size);
// The page a ListProblems request asks for; the validation error of a bad page size, view
// or token.
errors::Result<models::ProblemPageQuery> PageQueryOf(
    const problem::v1::ListProblemsRequest& request);
// True for the FULL view, false for BASIC and UNSPECIFIED; a value the protocol does not
// know is the validation error.
errors::Result<bool> WantsDetails(problem::v1::ProblemView view);

}  // namespace tester::transport
