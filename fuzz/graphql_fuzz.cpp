// The GraphQL reader and validation of the policy engine on any text. The input is a schema
// and a query, apart at the first NUL byte (without one, the text is both); the query is
// also validated against a fixed schema that has every kind of type. A document from
// outside must never crash, hang or nest the stack past its bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/lib/rego/builtins/graphql/parser.h"
#include "internal/lib/rego/builtins/graphql/schema.h"
#include "internal/lib/rego/builtins/graphql/validate.h"

namespace {

namespace gql = tester::rego::bi::graphql;

constexpr char kSchema[] = R"(
type Query { a(x: Int, s: String!, e: E, i: In, l: [In!]): I u: U q: Query }
type Mutation { m(id: ID!): T }
interface I { id: ID! f(x: Float): [I] }
type T implements I { id: ID! f(x: Float): [T] b: Boolean }
type S implements I { id: ID! f(x: Float): [I] }
union U = T | S
enum E { A B }
input In { a: Int! b: [String] c: In d: E = A }
scalar Json
directive @d(x: Int) repeatable on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT | QUERY
)";

const gql::SchemaResult& FixedSchema() {
  static const tester::rego::Value document = gql::ParseSchema(kSchema).document;
  static const gql::SchemaResult schema = gql::BuildSchema(document);
  return schema;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view schemaText = text, queryText = text;
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    schemaText = text.substr(0, nul);
    queryText = text.substr(nul + 1);
  }
  gql::Positions positions;
  const gql::Parsed query = gql::ParseQuery(queryText, &positions);
  const gql::Parsed schema = gql::ParseSchema(schemaText, &positions);
  if (query.ok) (void)gql::ValidateQuery(FixedSchema().schema, query.document);
  if (schema.ok) {
    const gql::SchemaResult built = gql::BuildSchema(schema.document);
    if (query.ok && built.error.empty()) (void)gql::ValidateQuery(built.schema, query.document);
  }
  return 0;
}
