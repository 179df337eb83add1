// Array built-ins: array.*.

#include <algorithm>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err ArrayConcat(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("array.concat", a, 0, Kind::Array));
  REGO_RETURN_IF_ERROR(Want("array.concat", a, 1, Kind::Array));
  ValueList items = a[0].Items();
  items.insert(items.end(), a[1].Items().begin(), a[1].Items().end());
  *out = Value::Array(std::move(items));
  return nullptr;
}

errors::Err ArraySlice(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("array.slice", a, 0, Kind::Array));
  REGO_RETURN_IF_ERROR(WantNumber("array.slice", a, 1));
  REGO_RETURN_IF_ERROR(WantNumber("array.slice", a, 2));
  std::int64_t lo, hi;
  if (!a[1].ToInt64(&lo)) lo = static_cast<std::int64_t>(a[1].AsDouble());
  if (!a[2].ToInt64(&hi)) hi = static_cast<std::int64_t>(a[2].AsDouble());
  auto n = static_cast<std::int64_t>(a[0].Items().size());
  lo = std::max<std::int64_t>(0, lo);
  hi = std::min(hi, n);
  ValueList items;
  for (std::int64_t i = lo; i < hi; ++i) items.push_back(a[0].Items()[static_cast<std::size_t>(i)]);
  *out = Value::Array(std::move(items));
  return nullptr;
}

errors::Err ArrayReverse(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("array.reverse", a, 0, Kind::Array));
  ValueList items(a[0].Items().rbegin(), a[0].Items().rend());
  *out = Value::Array(std::move(items));
  return nullptr;
}

errors::Err ArrayFlatten(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("array.flatten", a, 0, Kind::Array));
  ValueList items;
  // One level only.
  for (const Value& x : a[0].Items()) {
    if (x.IsArray()) {
      items.insert(items.end(), x.Items().begin(), x.Items().end());
    } else {
      items.push_back(x);
    }
  }
  *out = Value::Array(std::move(items));
  return nullptr;
}

}  // namespace

void RegisterArraysFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"array.concat", 2, ArrayConcat},
      {"array.slice", 3, ArraySlice},
      {"array.reverse", 1, ArrayReverse},
      {"array.flatten", 1, ArrayFlatten},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
