// The built-ins Rego v0 still has and v1 removed: any, all, the cast_* functions, and the old
// names re_match, set_diff and net.cidr_overlap. Each is registered with `v0Only`, so that a
// v1 module that calls one meets "undefined function", as in the language.
#include <algorithm>
#include <string_view>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

// any/all: whether some/every element of an array or set is `true` (other values count as
// not true).
errors::Err AnyAll(std::string_view fn, bool every, Args a, Value* out) {
  if (!a[0].IsArray() && !a[0].IsSet()) return OperandError(fn, 1, "one of {array, set}", a[0]);
  const ValueList& items = a[0].Items();
  auto isTrue = [](const Value& v) { return v.IsTrue(); };
  *out = Value::Bool(every ? std::all_of(items.begin(), items.end(), isTrue)
                           : std::any_of(items.begin(), items.end(), isTrue));
  return nullptr;
}

errors::Err Any(BuiltinContext&, Args a, Value* out) { return AnyAll("any", false, a, out); }
errors::Err All(BuiltinContext&, Args a, Value* out) { return AnyAll("all", true, a, out); }

errors::Err CastArray(BuiltinContext&, Args a, Value* out) {
  if (a[0].IsArray()) {
    *out = a[0];
  } else if (a[0].IsSet()) {
    *out = Value::Array(a[0].Items());  // a set's members are kept sorted
  } else {
    return OperandError("cast_array", 1, "one of {array, set}", a[0]);
  }
  return nullptr;
}

errors::Err CastSet(BuiltinContext&, Args a, Value* out) {
  if (a[0].IsSet()) {
    *out = a[0];
  } else if (a[0].IsArray()) {
    *out = Value::Set(a[0].Items());
  } else {
    return OperandError("cast_set", 1, "one of {set, array}", a[0]);
  }
  return nullptr;
}

// cast_string, cast_boolean, cast_null, cast_object: the operand itself when it is of the
// kind, a type error otherwise.
template <Kind K>
errors::Err CastSame(std::string_view fn, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want(fn, a, 0, K));
  *out = a[0];
  return nullptr;
}
errors::Err CastString(BuiltinContext&, Args a, Value* out) {
  return CastSame<Kind::String>("cast_string", a, out);
}
errors::Err CastBoolean(BuiltinContext&, Args a, Value* out) {
  return CastSame<Kind::Bool>("cast_boolean", a, out);
}
errors::Err CastNull(BuiltinContext&, Args a, Value* out) {
  return CastSame<Kind::Null>("cast_null", a, out);
}
errors::Err CastObject(BuiltinContext&, Args a, Value* out) {
  return CastSame<Kind::Object>("cast_object", a, out);
}

// The old names of functions that v1 keeps under their new names.
constexpr std::pair<std::string_view, std::string_view> kRenamed[] = {
    {"re_match", "regex.match"},
    {"set_diff", "minus"},
    {"net.cidr_overlap", "net.cidr_contains"},
};

}  // namespace

void RegisterDeprecatedFunctions(std::vector<Builtin>& out) {
  std::vector<Builtin> v0 = {
      {"any", 1, Any},
      {"all", 1, All},
      {"cast_array", 1, CastArray},
      {"cast_set", 1, CastSet},
      {"cast_string", 1, CastString},
      {"cast_boolean", 1, CastBoolean},
      {"cast_null", 1, CastNull},
      {"cast_object", 1, CastObject},
  };
  for (Builtin& b : v0) b.deterministic = true;
  // The renamed copies keep what their functions of today say.
  for (const auto& [old, now] : kRenamed) {
    auto it = std::find_if(out.begin(), out.end(),
                           [&now = now](const Builtin& b) { return b.name == now; });
    if (it == out.end()) continue;
    Builtin b = *it;
    b.name = std::string(old);
    b.renamedTo = now;
    v0.push_back(std::move(b));
  }
  for (Builtin& b : v0) b.v0Only = true;
  Append(out, v0);
}

}  // namespace tester::rego::bi
