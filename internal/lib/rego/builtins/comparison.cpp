// Comparison built-ins: equal, neq, lt, lte, gt, gte.

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err Equal(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0] == a[1]);
  return nullptr;
}

errors::Err Neq(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(!(a[0] == a[1]));
  return nullptr;
}

errors::Err Lt(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(Compare(a[0], a[1]) < 0);
  return nullptr;
}

errors::Err Lte(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(Compare(a[0], a[1]) <= 0);
  return nullptr;
}

errors::Err Gt(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(Compare(a[0], a[1]) > 0);
  return nullptr;
}

errors::Err Gte(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(Compare(a[0], a[1]) >= 0);
  return nullptr;
}

}  // namespace

void RegisterComparisonFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {names::kEqual, 2, Equal}, {names::kNeq, 2, Neq}, {names::kLt, 2, Lt},
      {names::kLte, 2, Lte},     {names::kGt, 2, Gt},   {names::kGte, 2, Gte},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
