// JSON Schema (drafts 4, 6 and 7) over the engine's values, for json.verify_schema and
// json.match_schema. The messages, error types and field names are the ones policies compare
// against: "Invalid type. Expected: integer, given: string", type "invalid_type", field "id"
// (the path below the root, "(root)" for the root itself).
//
// Supported: type, enum, const, the number, string, array and object keywords, allOf, anyOf,
// oneOf, not, if/then/else, dependencies, boolean schemas, local $ref ("#", "#/definitions/x",
// "#/$defs/x", any JSON pointer into the schema), and the formats date-time, date, time, email,
// ipv4, ipv6, uuid and regex (other formats pass). Remote references are not fetched.
#pragma once

#include <string>
#include <vector>

#include "internal/lib/rego/value.h"

namespace tester::rego::bi::jsonschema {

// One way in which a document fails its schema.
struct Violation {
  std::string field;  // "id", "a.0.b", "(root)"
  std::string type;   // "invalid_type", "required", ...
  std::string desc;   // "Invalid type. Expected: integer, given: string"
  std::string Error() const { return field + ": " + desc; }
};

// "" when the value is a schema, else why not ("has a primitive type that is NOT VALID --
// given: /x/ Expected valid values are:[array boolean integer number null object string]").
std::string CheckSchema(const Value& schema);

// The document's violations of a schema that CheckSchema accepted; empty when it matches.
std::vector<Violation> Validate(const Value& schema, const Value& document);

}  // namespace tester::rego::bi::jsonschema
