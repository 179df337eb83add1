/*
 * Renders a source position as text, with "query" in place of a missing file name.
 */
#include "internal/lib/rego/syntax/ast.h"

namespace tester::rego {

std::string Loc::Text() const {
  return (file ? *file : std::string("query")) + ":" + std::to_string(line) + ":" +
         std::to_string(col);
}

}  // namespace tester::rego
