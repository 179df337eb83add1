// The GraphQL built-ins: graphql.parse_query and graphql.parse_schema.
#include "internal/lib/rego/builtins/graphql/parser.h"
#include "internal/lib/rego/builtins/registry.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err Parse(std::string_view fn, Args a, Value* out,
                  graphql::Parsed (*parse)(std::string_view)) {
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  graphql::Parsed parsed = parse(a[0].AsString());
  if (!parsed.ok) {
    return BuiltinErr(fn, parsed.error.message + " in GraphQL string at location " +
                              std::to_string(parsed.error.line) + ":" +
                              std::to_string(parsed.error.column));
  }
  *out = std::move(parsed.document);
  return nullptr;
}

errors::Err ParseQuery(BuiltinContext&, Args a, Value* out) {
  return Parse("graphql.parse_query", a, out, graphql::ParseQuery);
}

errors::Err ParseSchema(BuiltinContext&, Args a, Value* out) {
  return Parse("graphql.parse_schema", a, out, graphql::ParseSchema);
}

}  // namespace

void RegisterGraphqlFunctions(std::vector<Builtin>& out) {
  static const Builtin functions[] = {
      {"graphql.parse_query", 1, ParseQuery},
      {"graphql.parse_schema", 1, ParseSchema},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
