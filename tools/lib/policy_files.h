// The policy files and data documents under the paths given to a tool (rego-eval -d,
// rego-test): in folders, read recursively, the `.rego` files and the `data.json` /
// `data.yaml` files, whose contents are placed in `data` at the path of their folder below
// the given folder (a data file in the given folder itself is the root). A file named
// directly is data when it ends in .json, .yaml or .yml (placed at the root), else a module.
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

// dataBesideFiles: a .rego file named directly brings the data files of its folder along
// (at the root), as test runners want.
errors::Result<PolicyFiles> LoadPolicyFiles(const std::vector<std::string>& paths,
                                            bool dataBesideFiles = false);

// base with doc merged in: objects member by member, anything else replaced by doc.
rego::Value MergeData(const rego::Value& base, const rego::Value& doc);

}  // namespace tester::tools
