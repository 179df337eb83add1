// A result set as a reader wants it: "undefined", "true" (solutions without variables),
// one variable's one value as indented JSON, or a table of the bindings.
#pragma once

#include <string>

#include "internal/lib/rego/rego.h"

namespace tester::tools {

// Indented JSON, two spaces a level; sets as arrays.
std::string IndentedJson(const rego::Value& v, int depth = 0);

// Ends with a newline.
std::string PrettyResult(const rego::ResultSet& rs);

}  // namespace tester::tools
