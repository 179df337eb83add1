// JSON Schema: which schemas are refused, and what a document's violations read like.
#include "internal/lib/rego/builtins/json_schema.h"

#include <gtest/gtest.h>

#include <string>

namespace tester::rego::bi::jsonschema {
namespace {

Value Json(const char* text) {
  auto v = ParseJson(text);
  EXPECT_FALSE(v.err) << text;
  return v.value;
}

TEST(JsonSchemaTest, RefusesWhatIsNoSchema) {
  const struct {
    const char* schema;
    const char* want;  // "" for a schema
  } cases[] = {
      {R"({"type": "boolean"})", ""},
      {R"({"type": ["string", "null"], "properties": {"a": {"minimum": 1}}})", ""},
      {"true", ""},
      {R"({"type": "unknown_type"})",
       "has a primitive type that is NOT VALID -- given: /unknown_type/ Expected valid values "
       "are:[array boolean integer number null object string]"},
      {R"({"properties": {"id": {"type": "nope"}}})",
       "has a primitive type that is NOT VALID -- given: /nope/ Expected valid values "
       "are:[array boolean integer number null object string]"},
      {R"({"type": ["string", "string"]})", "string type is duplicated"},
      {R"({"type": 1})", "Invalid type. Expected: string/array of strings, given: type"},
      {R"({"required": "id"})", "Invalid type. Expected: array, given: required"},
      {R"({"minLength": -1})", "minLength must be greater than or equal to 0"},
      {R"({"pattern": "["})", "pattern must be a valid regex"},
      {R"({"anyOf": [{"type": "x"}]})",
       "has a primitive type that is NOT VALID -- given: /x/ Expected valid values "
       "are:[array boolean integer number null object string]"},
      {"[1]", "Expected: valid schema, given: Invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(CheckSchema(Json(c.schema)), c.want);
  }
}

TEST(JsonSchemaTest, ReportsViolations) {
  const struct {
    const char* schema;
    const char* doc;
    const char* want;  // the violations as "type|error" joined by "; "
  } cases[] = {
      {R"({"properties": {"id": {"type": "integer"}}, "required": ["id"]})", R"({"id": 5})", ""},
      {R"({"properties": {"id": {"type": "integer"}}})", R"({"id": "foo"})",
       "invalid_type|id: Invalid type. Expected: integer, given: string"},
      {R"({"type": "integer"})", "1.5",
       "invalid_type|(root): Invalid type. Expected: integer, given: number"},
      {R"({"type": "number"})", "2", ""},
      {R"({"type": ["string", "null"]})", "1",
       "invalid_type|(root): Invalid type. Expected: [string,null], given: integer"},
      {R"({"required": ["name"]})", "{}", "required|name: name is required"},
      {R"({"properties": {"a": {"properties": {"b": {"minimum": 3}}}}})", R"({"a": {"b": 2}})",
       "number_gte|a.b: Must be greater than or equal to 3"},
      {R"({"items": {"type": "string"}})", R"(["x", 1])",
       "invalid_type|1: Invalid type. Expected: string, given: integer"},
      {R"({"additionalProperties": false, "properties": {"a": {}}})", R"({"a": 1, "b": 2})",
       "additional_property_not_allowed|b: Additional property b is not allowed"},
      {R"({"enum": ["red", "green"]})", R"("blue")",
       R"(enum|(root): (root) must be one of the following: "red", "green")"},
      {R"({"const": 3})", "4", "const|(root): (root) does not match: 3"},
      {R"({"minLength": 2, "maxLength": 3})", R"("é")",
       "string_gte|(root): String length must be greater than or equal to 2"},
      {R"({"pattern": "^a+$"})", R"("ab")", "pattern|(root): Does not match pattern '^a+$'"},
      {R"({"format": "ipv4"})", R"("1.2.3")", "format|(root): Does not match format 'ipv4'"},
      {R"({"maximum": 5, "exclusiveMaximum": true})", "5", "number_lt|(root): Must be less than 5"},
      {R"({"exclusiveMinimum": 5})", "5", "number_gt|(root): Must be greater than 5"},
      {R"({"multipleOf": 0.5})", "1.5", ""},
      {R"({"multipleOf": 2})", "3", "multiple_of|(root): Must be a multiple of 2"},
      {R"({"uniqueItems": true, "minItems": 3})", "[1, 1]",
       "array_min_items|(root): Array must have at least 3 items; "
       "unique|(root): array items[0,1] must be unique"},
      {R"({"anyOf": [{"type": "string"}, {"type": "integer"}]})", "true",
       "number_any_of|(root): Must validate at least one schema (anyOf); "
       "invalid_type|(root): Invalid type. Expected: string, given: boolean"},
      {R"({"oneOf": [{"minimum": 1}, {"minimum": 2}]})", "3",
       "number_one_of|(root): Must validate one and only one schema (oneOf)"},
      {R"({"not": {"type": "null"}})", "null",
       "number_not|(root): Must not validate the schema (not)"},
      {R"({"definitions": {"pos": {"minimum": 0}}, "properties": {"n": {"$ref": "#/definitions/pos"}}})",
       R"({"n": -1})", "number_gte|n: Must be greater than or equal to 0"},
      {R"({"if": {"minimum": 10}, "then": {"multipleOf": 10}})", "15",
       "condition_then|(root): Must validate \"then\" as \"if\" was valid; "
       "multiple_of|(root): Must be a multiple of 10"},
      {R"({"dependencies": {"a": ["b"]}})", R"({"a": 1})",
       "missing_dependency|(root): Has a dependency on b"},
      {"false", "1", "false|(root): False always fails validation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " / " + c.doc);
    Value schema = Json(c.schema);
    ASSERT_EQ(CheckSchema(schema), "");
    std::string got;
    for (const Violation& v : Validate(schema, Json(c.doc))) {
      got += (got.empty() ? "" : "; ") + v.type + "|" + v.Error();
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tester::rego::bi::jsonschema
