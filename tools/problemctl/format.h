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

#include "proto/problem/v1/problem.pb.h"

namespace tester::problemctl {

using ProblemReply = problem::v1::ReadProblemResponse::Problem;

// RFC 3339 in UTC, "2026-12-21T09:33:18Z", with as many fraction digits as the time has
// (none for a whole second). A time outside the years 1 to 9999 or with nanoseconds out of
// range is shown as "invalid time (seconds S, nanos N)".
std::string FormatTimestamp(const google::protobuf::Timestamp& time);

// The problem's fields, one per line, then a blank line and the statement.
std::string FormatProblem(const ProblemReply& problem);

// One JSON object with id, name, description, time_limit, memory_limit, created_at and
// updated_at (RFC 3339 strings, null when absent), followed by a newline. Bytes that are not
// UTF-8 come out as U+FFFD.
std::string ProblemJson(const ProblemReply& problem);

// "PermissionDenied: permission denied", or only the name when the message is empty.
std::string FormatStatus(const grpc::Status& status);

// "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string FormatBytes(std::int64_t bytes);

// "0.4s", "42s", "3m05s", "1h02m".
std::string FormatSeconds(double seconds);

// True when text is well-formed UTF-8 (what a protobuf string field must hold).
bool IsUtf8(std::string_view text);

}  // namespace tester::problemctl
