// Set built-ins: and, or, union, intersection, set().

#include <algorithm>
#include <set>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

Value SetUnion(const Value& a, const Value& b) {
  ValueList out;
  std::set_union(a.Items().begin(), a.Items().end(), b.Items().begin(), b.Items().end(),
                 std::back_inserter(out));
  return Value::Set(std::move(out));
}

Value SetIntersect(const Value& a, const Value& b) {
  ValueList out;
  std::set_intersection(a.Items().begin(), a.Items().end(), b.Items().begin(), b.Items().end(),
                        std::back_inserter(out));
  return Value::Set(std::move(out));
}

errors::Err And(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("and", a, 0, Kind::Set));
  REGO_RETURN_IF_ERROR(Want("and", a, 1, Kind::Set));
  *out = SetIntersect(a[0], a[1]);
  return nullptr;
}

errors::Err Or(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("or", a, 0, Kind::Set));
  REGO_RETURN_IF_ERROR(Want("or", a, 1, Kind::Set));
  *out = SetUnion(a[0], a[1]);
  return nullptr;
}

errors::Err Union(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("union", a, 0, Kind::Set));
  ValueList all;
  for (const Value& s : a[0].Items()) {
    if (!s.IsSet())
      return TypeErr("union", "operand 1 must be set of sets but got set containing " +
                                  std::string(TypeName(s)));
    all.insert(all.end(), s.Items().begin(), s.Items().end());
  }
  *out = Value::Set(std::move(all));
  return nullptr;
}

errors::Err Intersection(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("intersection", a, 0, Kind::Set));
  Value acc;
  for (const Value& s : a[0].Items()) {
    if (!s.IsSet())
      return TypeErr("intersection", "operand 1 must be set of sets but got set containing " +
                                         std::string(TypeName(s)));
    acc = acc.defined() ? SetIntersect(acc, s) : s;
  }
  *out = acc.defined() ? acc : Value::EmptySet();
  return nullptr;
}

errors::Err Set(BuiltinContext&, Args, Value* out) {
  *out = Value::EmptySet();
  return nullptr;
}

}  // namespace

void RegisterSetsFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {names::kAnd, 2, And}, {names::kOr, 2, Or},
      {"union", 1, Union},   {"intersection", 1, Intersection},
      {"set", 0, Set},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
