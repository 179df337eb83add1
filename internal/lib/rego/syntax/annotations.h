// METADATA comment blocks: "# METADATA" and the comment lines after it hold YAML that
// annotates what the next line starts, the package or a rule.
#pragma once

#include <string_view>

#include "internal/lib/rego/syntax/ast.h"

namespace tester::rego::syntax {

// Annotate fills in the annotations of m and of its rules from the blocks in text, the
// module's source (an object each, with "scope" added when the block has none). Blocks that
// are not YAML objects are ignored.
void Annotate(Module& m, std::string_view text);

}  // namespace tester::rego::syntax
