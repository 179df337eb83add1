// Aggregate built-ins: count, sum, product, max, min, sort.

#include <functional>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err Collection(std::string_view fn, Args a, std::size_t i, std::string_view kinds) {
  return OperandError(fn, static_cast<int>(i) + 1, kinds, a[i]);
}

errors::Err Count(BuiltinContext&, Args a, Value* out) {
  switch (a[0].kind()) {
    case Kind::String:
      *out = Value::Int(static_cast<std::int64_t>(Utf8Length(a[0].AsString())));
      return nullptr;
    case Kind::Array:
    case Kind::Set:
    case Kind::Object:
      *out = Value::Int(static_cast<std::int64_t>(a[0].Size()));
      return nullptr;
    default:
      return Collection("count", a, 0, "one of {array, object, set, string}");
  }
}

errors::Err Sum(BuiltinContext&, Args a, Value* out) {
  if (!a[0].IsArray() && !a[0].IsSet()) return Collection("sum", a, 0, "one of {array, set}");
  Value acc = Value::Int(0);
  for (const Value& v : a[0].Items()) {
    if (!v.IsNumber()) return TypeErr("sum", "operand 1 must be one of {array, set} of numbers");
    acc = NumAdd(acc, v);
  }
  *out = acc;
  return nullptr;
}

errors::Err Product(BuiltinContext&, Args a, Value* out) {
  if (!a[0].IsArray() && !a[0].IsSet()) return Collection("product", a, 0, "one of {array, set}");
  Value acc = Value::Int(1);
  for (const Value& v : a[0].Items()) {
    if (!v.IsNumber())
      return TypeErr("product", "operand 1 must be one of {array, set} of numbers");
    acc = NumMul(acc, v);
  }
  *out = acc;
  return nullptr;
}

errors::Err Max(BuiltinContext&, Args a, Value* out) {
  if (!a[0].IsArray() && !a[0].IsSet()) return Collection("max", a, 0, "one of {array, set}");
  for (const Value& v : a[0].Items()) {
    if (!out->defined() || *out < v) *out = v;
  }
  return nullptr;
}

errors::Err Min(BuiltinContext&, Args a, Value* out) {
  if (!a[0].IsArray() && !a[0].IsSet()) return Collection("min", a, 0, "one of {array, set}");
  for (const Value& v : a[0].Items()) {
    if (!out->defined() || v < *out) *out = v;
  }
  return nullptr;
}

errors::Err Sort(BuiltinContext& c, Args a, Value* out) {
  if (!a[0].IsArray() && !a[0].IsSet()) return Collection("sort", a, 0, "one of {array, set}");
  ValueList items = a[0].Items();
  if (!InterruptibleStableSort(items, std::less<Value>()))
    return c.call != nullptr ? c.call->Err() : nullptr;
  *out = Value::Array(std::move(items));
  return nullptr;
}

}  // namespace

void RegisterAggregatesFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"count", 1, Count}, {"sum", 1, Sum}, {"product", 1, Product},
      {"max", 1, Max},     {"min", 1, Min}, {"sort", 1, Sort},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
