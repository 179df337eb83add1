// How problemctl shows revisions: a table of summaries, a revision in full, or the
// protocol's JSON of either.
#pragma once

#include <string>
#include <vector>

#include "proto/problem/v1/problem.pb.h"

namespace tester::problemctl {

// One line per revision, newest first as given: number, active mark, creation time, format,
// size, files, manifest (its first 12 digits) and message.
std::string FormatRevisionTable(const std::vector<problem::v1::Revision>& revisions);
// The summary, then the groups, tests, programs, statements, attachments and files.
std::string FormatRevision(const problem::v1::Revision& revision);
// The message as the protocol's JSON (field names as in the .proto), with a newline.
std::string RevisionJson(const google::protobuf::Message& message);

std::string FormatName(problem::v1::PackageFormat format);

}  // namespace tester::problemctl
