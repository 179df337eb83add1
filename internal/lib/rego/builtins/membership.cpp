// Membership built-ins behind `in`: internal.member_2, internal.member_3.

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err InternalMember2(BuiltinContext&, Args a, Value* out) {
  bool found = false;
  switch (a[1].kind()) {
    case Kind::Set:
      found = a[1].Contains(a[0]);
      break;
    case Kind::Array:
      for (const Value& v : a[1].Items()) found = found || v == a[0];
      break;
    case Kind::Object:
      for (const auto& [k, v] : a[1].Members()) found = found || v == a[0];
      break;
    default:
      break;
  }
  *out = Value::Bool(found);
  return nullptr;
}

errors::Err InternalMember3(BuiltinContext&, Args a, Value* out) {
  bool found = false;
  switch (a[2].kind()) {
    case Kind::Set:
      found = a[0] == a[1] && a[2].Contains(a[1]);
      break;
    case Kind::Array: {
      std::int64_t i;
      if (a[0].IsNumber() && a[0].ToInt64(&i) && i >= 0 &&
          static_cast<std::size_t>(i) < a[2].Items().size()) {
        found = a[2].Items()[static_cast<std::size_t>(i)] == a[1];
      }
      break;
    }
    case Kind::Object: {
      const Value* v = a[2].Find(a[0]);
      found = v && *v == a[1];
      break;
    }
    default:
      break;
  }
  *out = Value::Bool(found);
  return nullptr;
}

}  // namespace

void RegisterMembershipFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {names::kMember2, 2, InternalMember2},
      {names::kMember3, 3, InternalMember3},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
