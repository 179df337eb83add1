// The arguments given to a field or a directive, and the directives used at a place of a
// document, checked against their definitions: names known and given once, values that
// fit, required arguments given; directives defined, allowed where they stand, repeated only
// when repeatable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/rego/builtins/graphql/schema.h"
#include "internal/lib/rego/builtins/graphql/values.h"

namespace tester::rego::bi::graphql {

// owner: the field node or directive node the arguments belong to; what: how messages name
// it ("field \"Query.a\"", "directive \"@skip\""); subject: how the message for a missing
// argument starts ("Field \"a\"", "Directive \"@skip\"").
Problem CheckArguments(const Schema& schema, const std::vector<InputValueDef>& defs,
                       const Value& owner, std::string_view what, std::string_view subject,
                       std::vector<VariableUse>* uses);

// location: where the directives stand, as a directive definition names it ("FIELD").
Problem CheckDirectives(const Schema& schema, const ValueList& directives,
                        std::string_view location, std::vector<VariableUse>* uses);

}  // namespace tester::rego::bi::graphql
