// The policy files and data documents under the paths given to a tool: `.rego` files, and
// `data.json` / `data.yaml` files whose contents are placed in `data` at the path of their
// folder below the given folder (a data file in the given folder itself is the root).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "internal/lib/rego/value.h"

namespace tester::tools {

struct PolicyFiles {
  std::vector<std::pair<std::string, std::string>> modules;  // (path, text), sorted by path
  rego::Value data;                                          // an object
};

// Reads files and folders (recursively); a file path is read whatever its name.
errors::Result<PolicyFiles> LoadPolicyFiles(const std::vector<std::string>& paths);

}  // namespace tester::tools
