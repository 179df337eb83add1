// GraphQL documents read into the values policies see: an executable document (operations
// and fragments) or a schema document (type system definitions and extensions), as objects
// whose fields are named as the policy language's GraphQL built-ins name them ("Operations",
// "SelectionSet", "Definitions", ...). A field that would be empty (a list without items, a
// missing part) is left out; names, descriptions and flags are always there.
#pragma once

#include <string>
#include <string_view>

#include "internal/lib/rego/builtins/graphql/ast.h"
#include "internal/lib/rego/value.h"

namespace tester::rego::bi::graphql {

struct ParseError {
  std::string message;  // as "Expected Name, found <EOF>"
  int line = 0;
  int column = 0;
};

struct Parsed {
  Value document;
  bool ok = false;
  ParseError error;  // when !ok
};

// Nesting past this depth (selections, values, types) is an error, not a deeper stack.
inline constexpr int kMaxDepth = 256;

// With positions, notes where each object of the document starts (see Positions).
Parsed ParseQuery(std::string_view source, Positions* positions = nullptr);
Parsed ParseSchema(std::string_view source, Positions* positions = nullptr);

}  // namespace tester::rego::bi::graphql
