// GraphQL validation: the rules a schema keeps, the rules a query keeps against a schema
// (a small case per rule), the bounds on the work, and what the built-ins answer.
#include "internal/lib/rego/builtins/graphql/validate.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/lib/rego/builtins/graphql/parser.h"
#include "internal/lib/rego/builtins/graphql/schema.h"
#include "internal/lib/rego/rego.h"

namespace tester::rego::bi::graphql {
namespace {

std::string SchemaError(const char* sdl) {
  Parsed parsed = ParseSchema(sdl);
  if (!parsed.ok) return "parse: " + parsed.error.message;
  return BuildSchema(parsed.document).error;
}

TEST(GraphqlSchemaTest, KeepsTheRulesOfASchema) {
  const struct {
    const char* sdl;
    const char* want;  // a part of the first error, "" for a valid schema
  } cases[] = {
      {"type Query { a: String }", ""},
      {"scalar Url @specifiedBy(url: \"https://example.com\")", ""},
      {"scalar String", ""},  // the language's own scalars may be written out
      {"type String { a: Int }", "Cannot redeclare type String"},
      {"extend type Query { a: Int }", ""},  // an extension of an absent type defines it
      {"type Query { a: Undefined }", "Undefined type Undefined"},
      {"type Query { a: In } input In { x: Int }", "must be an output type"},
      {"type Query { a(x: Out): Int } type Out { b: Int }", "must be an input type"},
      {"type A { a: Int } type A { b: Int }", "Cannot redeclare type A"},
      {"type A { a: Int a: Int }", "can only be defined once"},
      {"type __A { a: Int }", "reserved by GraphQL introspection"},
      {"type A", "must define one or more fields"},
      {"scalar A extend type A { a: Int }", "Cannot extend type A"},
      {"interface I { a: Int } type T implements I { b: Int }", "must have a field called a"},
      {"interface I { a: Int } type T implements I { a: String }", "must have type Int"},
      {"interface I { a: I } type T implements I { a: T }", ""},  // a narrower type will do
      {"interface I { a: [I]! } type T implements I { a: [T!]! }", ""},
      {"interface I { a: Int! } type T implements I { a: Int }", "must have type Int!"},
      {"interface I { a(x: Int): Int } type T implements I { a: Int }", "argument x of type Int"},
      {"interface I { a: Int } type T implements I { a(y: Int!): Int }", "can not be required"},
      {"interface I { a: Int } interface J implements I { a: Int } type T implements J { a: Int }",
       "must implement I because it is implemented by J"},
      {"type T implements T { a: Int }", "can not implement itself"},
      {"type T implements S { a: Int } type S { a: Int }", "which is not an interface"},
      {"union U = A type A { a: Int }", ""},
      {"union U = I interface I { a: Int }", "can only have OBJECT members"},
      {"union U = A | A type A { a: Int }", "can only include A once"},
      {"union U", "must define one or more member types"},
      {"enum E { A A }", "can only be defined once"},
      {"enum E { true }", "can not have a value true"},
      {"enum E", "must define one or more unique enum values"},
      {"input A { b: B! } input B { a: A! }", "Cannot reference Input Object"},
      {"input A { b: [A!]! c: A }", ""},  // a list or a nullable field can end the chain
      {"input A { a: Int a: Int }", "more than once"},
      {"input A { o: O } type O { a: Int }", "must be an input type"},
      {"type Query { a(x: Int = \"s\"): Int }", "Expected value of type \"Int\", found \"s\""},
      {"type Query { a(x: [Int] = 1): Int }", ""},
      {"input In { a: Int! } type Query { f(i: In = {}): Int }", "\"In.a\" of required type"},
      {"directive @d on FIELD type Query { a: Int @d }", "may not be used on FIELD_DEFINITION"},
      {"type Query { a: Int @unknown }", "Unknown directive \"@unknown\""},
      {"type Query { a: Int @deprecated @deprecated }", "can only be used once"},
      {"type Query { a: Int @deprecated(why: \"x\") }", "Unknown argument \"why\""},
      {"directive @d(a: Int!) on OBJECT type Query @d { a: Int }", "argument \"a\" of type \"Int!\" is required"},
      {"directive @d on FIELD directive @d on FIELD", "Cannot redeclare directive d"},
      {"directive @__d on FIELD", "reserved"},
      {"directive @d(a: Query) on FIELD type Query { a: Int }", "must be an input type"},
      {"schema { query: Q } type Q { a: Int }", ""},
      {"schema { query: Q } schema { query: Q } type Q { a: Int }", "only one schema definition"},
      {"schema { query: E } enum E { A }", "must be an object type"},
      {"schema { query: Q }", "refers to a type Q that does not exist"},
      {"type Query { a: Int } schema { query: Query } extend schema { query: Query }",
       "only one query type"},
      {"type Query { a: Int } extend schema @deprecated", "may not be used on SCHEMA"},
      {"type Query { a: Int } directive @d on SCHEMA extend schema @d", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdl);
    const std::string got = SchemaError(c.sdl);
    if (*c.want == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
}

constexpr char kSchema[] = R"(
schema { query: Query mutation: Mutation subscription: Subscription }
type Query {
  hero(episode: Episode): Character
  search(text: String!): [SearchResult]
  node(id: ID!): Node
  dog: Dog
  count(n: Int = 1, in: Filter): Int
  raw(value: Json): Int
}
scalar Json
type Mutation { rate(stars: Int!): Int }
type Subscription { a: Int b: Int }
enum Episode { NEWHOPE EMPIRE }
interface Node { id: ID! }
interface Character { name: String! friends: [Character] }
type Human implements Character & Node { id: ID! name: String! friends: [Character] height: Float }
type Droid implements Character & Node { id: ID! name: String! friends: [Character] primaryFunction: String }
type Dog implements Node { id: ID! name: String barks: Boolean nickname: String }
union SearchResult = Human | Droid
input Filter { min: Int!, max: Int = 10, tags: [String!] }
directive @rep repeatable on FIELD
)";

// The first problem of a query against kSchema: "" when it is valid, else the message and
// where the query has it ("message @line:column").
std::string QueryError(const std::string& query) {
  static const Value schemaDoc = ParseSchema(kSchema).document;
  static const SchemaResult schema = BuildSchema(schemaDoc);
  EXPECT_EQ(schema.error, "");
  Positions positions;
  Parsed parsed = ParseQuery(query, &positions);
  if (!parsed.ok) return "parse: " + parsed.error.message;
  const Problem p = ValidateQuery(schema.schema, parsed.document);
  if (p.ok()) return "";
  Position at;
  if (p.at != nullptr && p.at->IsObject() && positions.count(&p.at->Members()) > 0) {
    at = positions.at(&p.at->Members());
  }
  return p.message + " @" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

TEST(GraphqlValidateTest, KeepsTheRulesOfAQuery) {
  const struct {
    const char* query;
    const char* want;  // a part of the first problem, "" for a valid query
  } cases[] = {
      // operations
      {"", ""},
      {"{ hero { name } }", ""},
      {"query A { dog { name } } query A { dog { name } }", "only one operation named \"A\" @1:26"},
      {"{ dog { name } } query B { dog { name } }", "anonymous operation must be the only"},
      {"mutation { rate(stars: 5) }", ""},
      {"subscription { a b }", "Anonymous Subscription must select only one top level field"},
      {"subscription S { ...F } fragment F on Subscription { a b }", "Subscription \"S\" must"},
      // fields
      {"{ hero { name ... on Human { height } } }", ""},
      {"{ hero { nope } }", "Cannot query field \"nope\" on type \"Character\" @1:10"},
      {"{ search(text: \"x\") { name } }", "Cannot query field \"name\" on type \"SearchResult\""},
      {"{ search(text: \"x\") { __typename ... on Droid { primaryFunction } } }", ""},
      {"{ hero }", "Field \"hero\" of type \"Character\" must have a selection of subfields"},
      {"{ hero { name { x } } }", "must not have a selection since type \"String!\" has no subfields"},
      {"{ __typename dog { __typename } }", ""},
      {"{ __schema { types { name } } __type(name: \"Dog\") { fields { name } } }", ""},
      {"{ dog { __schema { types { name } } } }", "Cannot query field \"__schema\" on type \"Dog\""},
      // arguments
      {"{ search { __typename } }",
       "Field \"search\" argument \"text\" of type \"String!\" is required, but it was not provided @1:3"},
      {"{ hero(era: 1) { name } }", "Unknown argument \"era\" on field \"Query.hero\""},
      {"{ hero(episode: NEWHOPE, episode: EMPIRE) { name } }", "only one argument named \"episode\""},
      // values
      {"{ hero(episode: JEDI) { name } }", "Value \"JEDI\" does not exist in \"Episode\" enum"},
      {"{ hero(episode: \"NEWHOPE\") { name } }", "Expected value of type \"Episode\", found \"NEWHOPE\""},
      {"{ count(n: 2147483648) }", "Expected value of type \"Int\", found 2147483648"},
      {"{ count(n: 1.5) }", "found 1.5"},
      {"{ count(n: null) }", ""},
      {"{ rate: count(n: 1) node(id: 7) { id } }", ""},
      {"mutation { rate(stars: null) }", "Expected value of type \"Int!\", found null"},
      {"{ count(in: {max: 1}) }", "Field \"Filter.min\" of required type \"Int!\" was not provided"},
      {"{ count(in: {min: 1, other: 2}) }", "Field \"other\" is not defined by type \"Filter\""},
      {"{ count(in: {min: 1, tags: \"a\"}) }", ""},  // one value where a list goes
      {"{ count(in: {min: 1, tags: [null]}) }", "Expected value of type \"String!\", found null"},
      {"{ count(in: {min: 1, min: 2}) }", "only one input field named \"min\""},
      // fragments
      {"{ dog { ...F } } fragment F on Dog { name } fragment F on Dog { name }",
       "only one fragment named \"F\""},
      {"{ dog { ...G } }", "Unknown fragment \"G\""},
      {"{ dog { ...F } } fragment F on Cat { name }", "Unknown type \"Cat\""},
      {"{ dog { ...F } } fragment F on Int { name }", "cannot condition on non composite type \"Int\""},
      {"{ dog { ... on Int { name } } }", "cannot condition on non composite type \"Int\""},
      {"{ dog { name } } fragment F on Dog { name }", "Fragment \"F\" is never used"},
      {"{ dog { ...F } } fragment F on Dog { ...G } fragment G on Dog { ...F }", "Cannot spread fragment"},
      {"{ dog { ... on Human { height } } }", "can never be of type \"Human\""},
      {"{ dog { ...H } } fragment H on Human { height }", "Fragment \"H\" cannot be spread here"},
      {"{ node(id: 1) { ... on Dog { name } ... on Human { height } } }", ""},
      {"{ hero { ... on Node { id } } }", ""},  // Human and Droid are both
      // directives
      {"{ dog { name @unknown } }", "Unknown directive \"@unknown\""},
      {"{ dog @skip(if: true) { name } }", ""},
      {"query @skip(if: true) { dog { name } }", "may not be used on QUERY"},
      {"{ dog { name @skip(if: true) @skip(if: false) } }", "can only be used once at this location"},
      {"{ dog { name @rep @rep } }", ""},
      {"{ dog { name @include } }",
       "Directive \"@include\" argument \"if\" of type \"Boolean!\" is required"},
      // variables
      {"query ($a: Int, $a: Int) { count(n: $a) }", "only one variable named \"$a\""},
      {"query ($d: Dog) { dog { name } }", "cannot be non-input type \"Dog\""},
      {"query ($e: Nope) { dog { name } }", "Unknown type \"Nope\""},
      {"{ count(n: $x) }", "Variable \"$x\" is not defined @1:12"},
      {"query Q { count(n: $x) }", "Variable \"$x\" is not defined by operation \"Q\""},
      {"query ($x: Int) { dog { name } }", "Variable \"$x\" is never used"},
      {"query Q($x: Int) { dog { ...F } } fragment F on Dog { nickname @include(if: $x) }",
       "Variable \"$x\" of type \"Int\" used in position expecting type \"Boolean!\""},
      {"query ($b: Boolean) { dog { name @include(if: $b) } }",
       "of type \"Boolean\" used in position expecting type \"Boolean!\""},
      {"query ($b: Boolean = true) { dog { name @include(if: $b) } }", ""},
      {"query ($b: Boolean = null) { dog { name @include(if: $b) } }", "used in position expecting"},
      {"query ($n: Int!) { count(n: $n) }", ""},
      {"query ($n: Int) { count(in: {min: $n}) }", "used in position expecting type \"Int!\""},
      {"query ($t: String) { count(in: {min: 1, tags: [$t]}) }",
       "of type \"String\" used in position expecting type \"String!\""},
      {"query ($t: [String!]) { count(in: {min: 1, tags: $t}) }", ""},
      {"query ($i: Int = \"s\") { count(n: $i) }", "Expected value of type \"Int\", found \"s\""},
      {"query ($f: Boolean!) { ...Q } fragment Q on Query { dog { name @skip(if: $f) } }", ""},
      // a scalar of the schema's own takes any literal, and the variables in it are used
      {"query ($x: Episode) { raw(value: {a: [1, $x], b: \"s\"}) }", ""},
      {"{ raw(value: {a: $y}) }", "Variable \"$y\" is not defined"},
      // fields that answer under one key
      {"{ dog { name: nickname name } }",
       "Fields \"name\" conflict because \"nickname\" and \"name\" are different fields"},
      {"{ count(n: 1) count(n: 2) }", "they have differing arguments"},
      {"{ count(n: 1) count(n: 1) }", ""},
      {"{ node(id: 1) { ... on Dog { x: name } ... on Human { x: height } } }",
       "they return conflicting types \"String\" and \"Float\""},
      {"{ node(id: 1) { ... on Dog { x: name } ... on Droid { x: primaryFunction } } }", ""},
      {"{ dog { ...A ...B } } fragment A on Dog { n: name } fragment B on Dog { n: nickname }",
       "\"name\" and \"nickname\" are different fields"},
      {"{ dog { id } dog { id: name } }", "\"id\" and \"name\" are different fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string got = QueryError(c.query);
    if (*c.want == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
}

TEST(GraphqlValidateTest, BoundsItsWork) {
  // Fields that all answer under one key are compared in pairs: too many ends the validation
  // with an error, not with hours of work.
  std::string many = "{ dog {";
  for (int i = 0; i < 4000; ++i) many += " name";
  EXPECT_NE(QueryError(many + " } }").find("too complex to validate"), std::string::npos);

  // A chain of fragments as long as the document is searched without recursion.
  std::string chain = "{ dog { ...F0 } }";
  for (int i = 0; i < 20000; ++i) {
    chain += " fragment F" + std::to_string(i) + " on Dog { name ...F" + std::to_string(i + 1) + " }";
  }
  chain += " fragment F20000 on Dog { name ...F0 }";
  EXPECT_NE(QueryError(chain).find("Cannot spread fragment"), std::string::npos);
}

// What the built-ins answer, through the policy engine.
std::string Eval(const std::string& rules) {
  auto q = Prepare({{"t.rego", "package t\n" + rules}}, "x = data.t.p", PrepareOptions());
  if (q.err) return q.err.Text();
  EvalOptions eo;
  eo.strictBuiltinErrors = true;
  auto rs = q.value.Eval(Context(), Value(), eo);
  if (rs.err) return rs.err.Text();
  if (rs.value.empty()) return "undefined";
  return rs.value[0].Get("x")->ToJson();
}

TEST(GraphqlBuiltinsTest, AnswerAsPoliciesExpect) {
  const std::string schema = "s := `type Query { a(x: Int!): Int b: String }`\n";
  const struct {
    std::string rules;
    const char* want;  // JSON, or a part of the error
  } cases[] = {
      {schema + "p := graphql.is_valid(`{ b }`, s)", "true"},
      {schema + "p := graphql.is_valid(`{ a }`, s)", "false"},
      {schema + "p := graphql.is_valid(`{ b `, s)", "false"},
      {schema + "p := graphql.is_valid(`{ b }`, `type Query { b: Nope }`)", "false"},
      {schema + "p := graphql.parse_and_verify(`{ a }`, s)", "[false,{},{}]"},
      {schema + "p := graphql.parse_and_verify(`{ b }`, s)[0]", "true"},
      {schema + "p := graphql.parse(`{ b }`, s)[0]",
       R"({"Operations":[{"Name":"","Operation":"query","SelectionSet":[{"Alias":"b","Name":"b"}]}]})"},
      {schema + "p := graphql.parse(`\n  { a }`, s)",
       "graphql.parse: Field \"a\" argument \"x\" of type \"Int!\" is required, but it was not "
       "provided in GraphQL string at location 2:5"},
      {schema + "p := graphql.parse(`{ b `, s)", "graphql.parse: Expected Name, found <EOF> in GraphQL string at location 1:5"},
      {schema + "p := graphql.parse(`{ b }`, `type Query { b: Nope }`)", "graphql.parse: Undefined type Nope"},
      // Documents a policy holds already (from the reader, or built) are taken as they are.
      {schema + "p := graphql.is_valid(graphql.parse_query(`{ b }`), graphql.parse_schema(s))", "true"},
      {schema + "p := graphql.is_valid({\"Operations\": [{\"Operation\": \"query\", \"SelectionSet\": "
                "[{\"Alias\": \"c\", \"Name\": \"c\"}]}]}, s)",
       "false"},
      {"p := graphql.schema_is_valid(`type Query { a: Int }`)", "true"},
      {"p := graphql.schema_is_valid(`type Query { a: Nope }`)", "false"},
      {"p := graphql.schema_is_valid({\"Definitions\": [{\"Kind\": \"OBJECT\", \"Name\": \"Q\", "
       "\"Fields\": [{\"Name\": \"a\", \"Type\": {\"NamedType\": \"Int\", \"NonNull\": false}}]}]})",
       "true"},
      {"p := graphql.is_valid(1, `type Query { a: Int }`)",
       "graphql.is_valid: operand 1 must be one of {object, string} but got number"},
      {"p := graphql.schema_is_valid([])",
       "graphql.schema_is_valid: operand 1 must be one of {object, string} but got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    const std::string got = Eval(c.rules);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace tester::rego::bi::graphql
