// The GraphQL reader: what documents read as, where a bad one fails and why, and that no
// document can nest past the bound.
#include "internal/lib/rego/builtins/graphql/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/lib/rego/builtins/graphql/lexer.h"
#include "internal/lib/rego/value.h"

namespace tester::rego::bi::graphql {
namespace {

Value Json(const char* text) {
  auto v = ParseJson(text);
  EXPECT_FALSE(v.err) << text;
  return v.value;
}

TEST(GraphqlParserTest, DocumentsReadAsObjects) {
  const struct {
    bool schema;
    const char* source;
    const char* want;  // JSON
  } cases[] = {
      {false, "{ a: b(x: 1, y: 2.5, z: \"s\", e: E, n: null, t: true, l: [$v], o: {k: \"\"\"q\"\"\"}) }",
       R"({"Operations": [{"Name": "", "Operation": "query", "SelectionSet": [{"Alias": "a",
          "Name": "b", "Arguments": [
          {"Name": "x", "Value": {"Raw": "1", "Kind": 1, "ExpectedTypeHasDefault": false}},
          {"Name": "y", "Value": {"Raw": "2.5", "Kind": 2, "ExpectedTypeHasDefault": false}},
          {"Name": "z", "Value": {"Raw": "s", "Kind": 3, "ExpectedTypeHasDefault": false}},
          {"Name": "e", "Value": {"Raw": "E", "Kind": 7, "ExpectedTypeHasDefault": false}},
          {"Name": "n", "Value": {"Raw": "null", "Kind": 6, "ExpectedTypeHasDefault": false}},
          {"Name": "t", "Value": {"Raw": "true", "Kind": 5, "ExpectedTypeHasDefault": false}},
          {"Name": "l", "Value": {"Raw": "", "Kind": 8, "ExpectedTypeHasDefault": false,
            "Children": [{"Name": "", "Value": {"Raw": "v", "Kind": 0,
                                                "ExpectedTypeHasDefault": false}}]}},
          {"Name": "o", "Value": {"Raw": "", "Kind": 9, "ExpectedTypeHasDefault": false,
            "Children": [{"Name": "k", "Value": {"Raw": "q", "Kind": 4,
                                                 "ExpectedTypeHasDefault": false}}]}}]}]}]})"},
      {false, "{ a(s: \"\\u00e9\\uD83D\\uDE00\") }",
       "{\"Operations\": [{\"Name\": \"\", \"Operation\": \"query\", \"SelectionSet\": [{\"Alias\": \"a\", "
       "\"Name\": \"a\", \"Arguments\": [{\"Name\": \"s\", \"Value\": {\"Raw\": \"\u00e9\\ud83d\\ude00\", "
       "\"Kind\": 3, \"ExpectedTypeHasDefault\": false}}]}]}]}"},
      {false, "query Q($v: [Int!]! = [1] @d) { ...F ... on T { x } ... @s { y } }",
       R"({"Operations": [{"Name": "Q", "Operation": "query",
          "VariableDefinitions": [{"Variable": "v", "Used": false,
            "Type": {"NamedType": "", "NonNull": true,
                     "Elem": {"NamedType": "Int", "NonNull": true}},
            "DefaultValue": {"Raw": "", "Kind": 8, "ExpectedTypeHasDefault": false,
              "Children": [{"Name": "", "Value": {"Raw": "1", "Kind": 1,
                                                  "ExpectedTypeHasDefault": false}}]},
            "Directives": [{"Name": "d", "Location": ""}]}],
          "SelectionSet": [{"Name": "F"},
            {"TypeCondition": "T", "SelectionSet": [{"Alias": "x", "Name": "x"}]},
            {"TypeCondition": "", "Directives": [{"Name": "s", "Location": ""}],
             "SelectionSet": [{"Alias": "y", "Name": "y"}]}]}]})"},
      {true, "\"\"\"\n    Two\n      lines\n  \"\"\"\ntype A implements & B & C @d { f(a: Int = 1): [A] }",
       R"({"Definitions": [{"Kind": "OBJECT", "Name": "A", "Description": "Two\n  lines",
          "BuiltIn": false, "Interfaces": ["B", "C"], "Directives": [{"Name": "d", "Location": ""}],
          "Fields": [{"Description": "", "Name": "f",
            "Arguments": [{"Description": "", "Name": "a",
              "Type": {"NamedType": "Int", "NonNull": false},
              "DefaultValue": {"Raw": "1", "Kind": 1, "ExpectedTypeHasDefault": false}}],
            "Type": {"NamedType": "", "NonNull": false,
                     "Elem": {"NamedType": "A", "NonNull": false}}}]}]})"},
      {true, "schema { query: Q } extend schema @x directive @d(a: Int) repeatable on FIELD | QUERY",
       R"({"Schema": [{"Description": "", "OperationTypes": [{"Operation": "query", "Type": "Q"}]}],
          "SchemaExtension": [{"Description": "", "Directives": [{"Name": "x", "Location": ""}]}],
          "Directives": [{"Description": "", "Name": "d", "IsRepeatable": true,
            "Locations": ["FIELD", "QUERY"],
            "Arguments": [{"Description": "", "Name": "a",
                           "Type": {"NamedType": "Int", "NonNull": false}}]}]})"},
  };
  for (const auto& c : cases) {
    const Parsed got = c.schema ? ParseSchema(c.source) : ParseQuery(c.source);
    ASSERT_TRUE(got.ok) << c.source << ": " << got.error.message;
    EXPECT_EQ(got.document, Json(c.want)) << c.source;
  }
}

TEST(GraphqlParserTest, ABadDocumentFailsWhereItGoesWrong) {
  const struct {
    bool schema;
    const char* source;
    const char* message;
    int line, column;
  } cases[] = {
      {false, "{", "Expected Name, found <EOF>", 1, 2},
      {false, "{ a(x: 1", "Expected Name, found <EOF>", 1, 9},
      {false, "query { a(x: \"open) }", "Unexpected <Invalid>", 1, 22},
      {false, "{ a(x: 01) }", "Unexpected <Invalid>", 1, 9},
      {false, "{ a(x: \"\\uD83D\") }", "Unexpected <Invalid>", 1, 9},
      {false, "{ a(x: \"\\uDE00\\uD83D\") }", "Unexpected <Invalid>", 1, 9},
      {false, "{ a }\n  fragment F on T {}", "expected at least one definition, found }", 2, 20},
      {false, "fragment F T { a }", "Expected \"on\", found Name \"T\"", 1, 12},
      {false, "query Q($v: Int = $w) { a }", "Unexpected $", 1, 19},
      {false, "{ a } b", "Unexpected Name \"b\"", 1, 7},
      {true, "type A { f(a: ) : Int }", "Expected Name, found )", 1, 15},
      {true, "\"d\" extend type A { f: Int }", "Unexpected String \"d\"", 1, 2},
      {true, "extend enum E", "Unexpected <EOF>", 1, 14},
      {true, "enum E { }", "expected at least one definition, found }", 1, 10},
      {true, "union U = A |", "Expected Name, found <EOF>", 1, 14},
      {true, "directive @d on NOWHERE", "Unexpected Name \"NOWHERE\"", 1, 17},
      {true, "schema { nothing: Q }", "Unexpected Name \"nothing\"", 1, 10},
      {true, "schema @d type Q { a: Int }", "Expected {, found Name \"type\"", 1, 11},
      {true, "query { a }", "Unexpected Name \"query\"", 1, 1},
  };
  for (const auto& c : cases) {
    const Parsed got = c.schema ? ParseSchema(c.source) : ParseQuery(c.source);
    ASSERT_FALSE(got.ok) << c.source;
    EXPECT_EQ(got.error.message, c.message) << c.source;
    EXPECT_EQ(got.error.line, c.line) << c.source;
    EXPECT_EQ(got.error.column, c.column) << c.source;
  }
}

TEST(GraphqlParserTest, NestingPastTheBoundIsAnErrorNotADeeperStack) {
  const int levels = 100000;
  std::string selections, values = "{ a(x: ", types = "query ($v: ";
  for (int i = 0; i < levels; ++i) selections += "{ a ";
  for (int i = 0; i < levels; ++i) values += "[";
  for (int i = 0; i < levels; ++i) types += "[";
  for (const std::string& source : {selections, values, types}) {
    const Parsed got = ParseQuery(source);
    ASSERT_FALSE(got.ok);
    EXPECT_EQ(got.error.message,
              "the document nests deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  std::string deep;
  for (int i = 0; i < kMaxDepth - 1; ++i) deep += "{ a ";
  deep += "{ a }";
  for (int i = 0; i < kMaxDepth - 1; ++i) deep += "}";
  EXPECT_TRUE(ParseQuery(deep).ok);
}

}  // namespace
}  // namespace tester::rego::bi::graphql
