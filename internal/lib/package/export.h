// What the package of a revision holds when it is exported: each entry either a file of the
// revision (by its path there) or bytes made for the export (problem.yaml, test_group.yaml,
// tests' descriptions).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/models/revision.h"

namespace tester::package {

struct ExportEntry {
  std::string name;                // the path in the exported package
  std::optional<std::string> from;  // a file of the revision, by its path; else bytes
  std::string bytes;
};

// Every file at its own path, in path order: the package as it was imported.
std::vector<ExportEntry> OwnLayout(const models::Revision& revision);

// A Kattis 2025-09 package of a revision from either format: problem.yaml with the names,
// type and limits; the tests under data/sample and data/secret/<group> with their groups'
// test_group.yaml (scoring problems); statement/problem.<language>.tex or .md with the files
// beside each statement; output_validator/, input_validators/, submissions/<tag>/;
// attachments/. Importing it again gives the same tests (kinds, input and answer bytes),
// groups (strategies, points, sizes), limits and statement sources; names of tests and
// groups that came from another format take the Kattis form. A test without an answer gets
// an empty one, as the format needs one.
std::vector<ExportEntry> KattisLayout(const models::Revision& revision);

}  // namespace tester::package
