// Whether a value written in a document (a value node: "Kind", "Raw", "Children") fits an
// input type of a schema: the literal coercion of section 5.6 of GraphQL's October 2021 edition.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/rego/builtins/graphql/schema.h"
#include "internal/lib/rego/value.h"

namespace tester::rego::bi::graphql {

// A variable met in a value, with the type its place expects and whether that place has a
// default of its own.
struct VariableUse {
  const Value* node;
  std::string locationType;  // "" inside a literal of a scalar of the schema's own: any type
  bool locationHasDefault;
};

// Checks value against type (GraphQL notation). Variables fit any place; each is added to
// uses when it is given.
Problem CheckValue(const Schema& schema, const Value& value, std::string_view type,
                        bool hasDefault, std::vector<VariableUse>* uses);

// A value node as the document wrote it, for messages ("\"abc\"", "ENUM", "[1, 2]").
std::string ValueText(const Value& value);

}  // namespace tester::rego::bi::graphql
