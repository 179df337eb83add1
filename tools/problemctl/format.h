// What problemctl prints: a problem for people and for scripts, times, statuses, and the
// byte counts and durations of the upload progress.
//
// Thread-safe: stateless.
#pragma once

#include <google/protobuf/timestamp.pb.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/problem/v1/problem.pb.h"
#include "tools/problemctl/args.h"

namespace tester::problemctl {

using ProblemReply = problem::v1::ReadProblemResponse::Problem;

// RFC 3339 in UTC, "2026-12-21T09:33:18Z", with as many fraction digits as the time has
// (none for a whole second). A time outside the years 1 to 9999 or with nanoseconds out of
// range is shown as "invalid time (seconds S, nanos N)".
std::string FormatTimestamp(const google::protobuf::Timestamp& time);

// The problem's fields, one per line, then a blank line and the statement. The full view
// adds the test groups, the size of the test data and of the statement's HTML.
std::string FormatProblem(const ProblemReply& problem, View view = View::Basic);

// One JSON object with id, name, description, time_limit, memory_limit, created_at and
// updated_at (RFC 3339 strings, null when absent), followed by a newline; the full view adds
// test_groups ([{"testing_strategy": "each_test", "test_amount": 3}, ...]), test_data_size
// and statement_html. Bytes that are not UTF-8 come out as U+FFFD.
std::string ProblemJson(const ProblemReply& problem, View view = View::Basic);

// "each_test", "complete_group", "unspecified", or the number of a value this tool does not
// know.
std::string StrategyName(problem::v1::TestingStrategy strategy);

// A table with a header line and one line per problem: id, name, limits and creation time
// (to the second); the full view adds the number of groups, of tests and the test data size.
// Columns are padded to their widest cell, counted in characters.
std::string FormatProblemTable(const std::vector<ProblemReply>& problems, View view);

// {"problems": [...], "next_page_token": "..."} with each problem as ProblemJson gives it,
// followed by a newline.
std::string ProblemListJson(const std::vector<ProblemReply>& problems,
                            const std::string& nextPageToken, View view);

// "PermissionDenied: permission denied", or only the name when the message is empty.
std::string FormatStatus(const grpc::Status& status);

// "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string FormatBytes(std::int64_t bytes);

// "0.4s", "42s", "3m05s", "1h02m".
std::string FormatSeconds(double seconds);

// True when text is well-formed UTF-8 (what a protobuf string field must hold).
bool IsUtf8(std::string_view text);

}  // namespace tester::problemctl
