// An executable document checked against a schema: the validation rules of section 5 of
// GraphQL's October 2021 edition (operations, fields, arguments, fragments, values,
// directives, variables).
#pragma once

#include "internal/lib/rego/builtins/graphql/ast.h"
#include "internal/lib/rego/builtins/graphql/schema.h"
#include "internal/lib/rego/value.h"

namespace tester::rego::bi::graphql {

// The first rule that document (as graphql.parse_query reads it, or built alike by a policy)
// breaks, at the node where it does; ok() when it breaks none. An empty document is valid.
Problem ValidateQuery(const Schema& schema, const Value& document);

}  // namespace tester::rego::bi::graphql
