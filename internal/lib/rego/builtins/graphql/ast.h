// Reading the GraphQL documents that the reader makes (or a policy builds itself) as the
// objects the built-ins speak: members by name, a member that is left out reads as empty,
// and types written back in GraphQL's own notation ("[String!]!").
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/lib/rego/value.h"

namespace tester::rego::bi::graphql {

struct Position {
  int line = 0;
  int column = 0;
};

// Where the reader found each object of a document, by the identity of the object's members
// (values never change, so it lasts as long as the document). Documents built by a policy
// have none.
using Positions = std::unordered_map<const MemberList*, Position>;

// The kinds of values, numbered as the built-ins' results number them.
enum ValueKind : int {
  kVariable = 0,
  kInt = 1,
  kFloat = 2,
  kString = 3,
  kBlock = 4,
  kBoolean = 5,
  kNull = 6,
  kEnum = 7,
  kList = 8,
  kObject = 9,
};

// A rule a document breaks, and the object where it does (null when it is the whole).
struct Problem {
  std::string message;  // "" when nothing is wrong
  const Value* at = nullptr;
  bool ok() const { return message.empty(); }
};

// Member name of v when it is a string, else "".
const std::string& Text(const Value& v, std::string_view name);
// Member name of v when it is an array, else an empty list.
const ValueList& Items(const Value& v, std::string_view name);
bool Flag(const Value& v, std::string_view name);
// Member name of v, or undefined.
const Value& Member(const Value& v, std::string_view name);
// A value node's kind (ValueKind), or -1.
int KindOf(const Value& value);

// Whether name is one of the places a directive may be defined for ("FIELD", "SCHEMA", ...).
bool IsDirectiveLocation(std::string_view name);

// A type node ({"NamedType", "Elem", "NonNull"}) in GraphQL notation; "" when it is no type
// or nests past the reader's bound.
std::string TypeText(const Value& type);

// Of a type in GraphQL notation.
std::string_view NamedOf(std::string_view type);  // "[String!]!" -> "String"
bool IsNonNull(std::string_view type);
std::string_view Nullable(std::string_view type);  // without the outer "!"
bool IsList(std::string_view type);                // of the nullable type
std::string_view ElementOf(std::string_view type);  // "[String!]!" -> "String!"

// Whether a value of type sub may stand where super is expected, through their non-null and
// list wrappers; named(subName, superName) decides for the named types beneath them.
template <class NamedFits>
bool Covariant(std::string_view sub, std::string_view super, const NamedFits& named) {
  if (IsNonNull(super)) return IsNonNull(sub) && Covariant(Nullable(sub), Nullable(super), named);
  if (IsNonNull(sub)) return Covariant(Nullable(sub), super, named);
  if (IsList(super)) return IsList(sub) && Covariant(ElementOf(sub), ElementOf(super), named);
  if (IsList(sub)) return false;
  return named(sub, super);
}

}  // namespace tester::rego::bi::graphql
