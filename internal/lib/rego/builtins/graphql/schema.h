// A GraphQL schema as queries are validated against it: the document's type system
// definitions and extensions merged over the language's own (the five scalars, @include,
// @skip, @deprecated, @specifiedBy and the introspection types), checked against the rules a
// schema must keep (GraphQL, October 2021 edition, section 3).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/lib/rego/builtins/graphql/ast.h"
#include "internal/lib/rego/value.h"

namespace tester::rego::bi::graphql {

struct InputValueDef {
  std::string name;
  std::string type;    // GraphQL notation; "" when the node had none
  Value defaultValue;  // a value node, undefined when there is none
  ValueList directives;
  bool takesArguments = false;  // a node that gave it arguments, which it can not have
};

// The one of values named name, or null.
const InputValueDef* FindInputValue(const std::vector<InputValueDef>& values, std::string_view name);

struct FieldDef {
  std::string name;
  std::string type;
  std::vector<InputValueDef> args;
  ValueList directives;

  const InputValueDef* Arg(std::string_view argName) const;
};

struct TypeDef {
  std::string kind;  // SCALAR, OBJECT, INTERFACE, UNION, ENUM, INPUT_OBJECT
  std::string name;
  bool builtIn = false;
  std::vector<FieldDef> fields;             // objects and interfaces
  std::vector<InputValueDef> inputFields;   // input objects
  std::vector<std::string> interfaces;      // objects and interfaces
  std::vector<std::string> members;         // unions
  std::vector<std::string> enumValues;
  std::vector<ValueList> enumValueDirectives;  // beside enumValues
  ValueList directives;

  const FieldDef* Field(std::string_view fieldName) const;
  const InputValueDef* InputField(std::string_view fieldName) const;
  bool HasEnumValue(std::string_view value) const;

  bool IsComposite() const { return kind == "OBJECT" || kind == "INTERFACE" || kind == "UNION"; }
  bool IsAbstract() const { return kind == "INTERFACE" || kind == "UNION"; }
  bool IsLeaf() const { return kind == "SCALAR" || kind == "ENUM"; }
  bool IsInput() const { return IsLeaf() || kind == "INPUT_OBJECT"; }

 private:
  friend class SchemaBuilder;
  std::unordered_map<std::string, std::size_t> fieldIndex_, inputFieldIndex_;
  std::unordered_set<std::string> enumIndex_;
};

struct DirectiveDef {
  std::string name;
  std::vector<InputValueDef> args;
  std::vector<std::string> locations;
  bool repeatable = false;
  bool builtIn = false;

  bool AllowedAt(std::string_view location) const;
};

class Schema {
 public:
  const TypeDef* Type(std::string_view name) const;
  const DirectiveDef* Directive(std::string_view name) const;
  // The root type of an operation ("query", "mutation", "subscription"), or null.
  const TypeDef* Root(std::string_view operation) const;
  // The object types a value of the named type can be: itself, an interface's implementors,
  // a union's members.
  const std::vector<std::string>& PossibleTypes(std::string_view name) const;

 private:
  friend class SchemaBuilder;
  std::map<std::string, TypeDef, std::less<>> types_;
  std::map<std::string, DirectiveDef, std::less<>> directives_;
  std::string query_, mutation_, subscription_;
  std::map<std::string, std::vector<std::string>, std::less<>> possible_;
};

struct SchemaResult {
  Schema schema;
  std::string error;  // "" when the schema is valid
};

// The schema a document describes (as graphql.parse_schema reads it, or built alike by a
// policy), or the first rule it breaks.
SchemaResult BuildSchema(const Value& document);

}  // namespace tester::rego::bi::graphql
