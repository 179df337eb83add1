// The definitions every schema has without writing them: the five scalars, the directives
// @include, @skip, @deprecated and @specifiedBy, and the types of introspection.
#pragma once

#include <string_view>

namespace tester::rego::bi::graphql {

std::string_view PreludeSchema();

}  // namespace tester::rego::bi::graphql
