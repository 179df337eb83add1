// Object built-ins: object.*.

#include <algorithm>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

// Deep merge of objects, b's members winning (object.union).
Value MergeObjects(const Value& a, const Value& b) {
  MemberList out = a.Members();
  for (const auto& [k, v] : b.Members()) {
    bool found = false;
    for (auto& m : out) {
      if (m.first == k) {
        found = true;
        m.second = (m.second.IsObject() && v.IsObject()) ? MergeObjects(m.second, v) : v;
      }
    }
    if (!found) out.emplace_back(k, v);
  }
  return Value::Object(std::move(out));
}

// Keys from an array, set or object argument.
bool KeysOf(const Value& v, ValueList* out) {
  switch (v.kind()) {
    case Kind::Array:
    case Kind::Set:
      *out = v.Items();
      return true;
    case Kind::Object:
      for (const auto& [k, x] : v.Members()) out->push_back(k);
      return true;
    default:
      return false;
  }
}

bool IsSubset(const Value& sup, const Value& sub) {
  if (sup.IsObject() && sub.IsObject()) {
    for (const auto& [k, v] : sub.Members()) {
      const Value* s = sup.Find(k);
      if (!s) return false;
      if (s->IsObject() && v.IsObject()) {
        if (!IsSubset(*s, v)) return false;
      } else if ((s->IsSet() && v.IsSet()) || (s->IsArray() && v.IsArray())) {
        if (!IsSubset(*s, v)) return false;
      } else if (!(*s == v)) {
        return false;
      }
    }
    return true;
  }
  if (sup.IsSet() && sub.IsSet()) {
    return std::includes(sup.Items().begin(), sup.Items().end(), sub.Items().begin(),
                         sub.Items().end());
  }
  if (sup.IsArray() && sub.IsArray()) {
    const ValueList& a = sup.Items();
    const ValueList& b = sub.Items();
    if (b.empty()) return true;
    for (std::size_t i = 0; i + b.size() <= a.size(); ++i) {
      if (std::equal(b.begin(), b.end(), a.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    }
    return false;
  }
  if (sup.IsArray() && sub.IsSet()) {
    for (const Value& v : sub.Items()) {
      if (std::find(sup.Items().begin(), sup.Items().end(), v) == sup.Items().end()) return false;
    }
    return true;
  }
  return false;
}

errors::Err ObjectGet(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("object.get", a, 0, Kind::Object));
  if (a[1].IsArray()) {
    Value cur = a[0];
    for (const Value& k : a[1].Items()) {
      Value next;
      if (cur.IsObject()) {
        next = cur.Get(k);
      } else if (cur.IsArray()) {
        std::int64_t i;
        if (k.IsNumber() && k.ToInt64(&i) && i >= 0 &&
            static_cast<std::size_t>(i) < cur.Items().size()) {
          next = cur.Items()[static_cast<std::size_t>(i)];
        }
      } else if (cur.IsSet()) {
        if (cur.Contains(k)) next = k;
      }
      if (!next.defined()) {
        *out = a[2];
        return nullptr;
      }
      cur = next;
    }
    *out = cur;
    return nullptr;
  }
  const Value* v = a[0].Find(a[1]);
  *out = v ? *v : a[2];
  return nullptr;
}

errors::Err ObjectKeys(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("object.keys", a, 0, Kind::Object));
  ValueList keys;
  for (const auto& [k, v] : a[0].Members()) keys.push_back(k);
  *out = Value::Set(std::move(keys));
  return nullptr;
}

// object.remove (keep false) and object.filter (keep true): the members whose keys are, or
// are not, among the keys of operand 2.
errors::Err SelectMembers(std::string_view fn, Args a, bool keep, Value* out) {
  REGO_RETURN_IF_ERROR(Want(fn, a, 0, Kind::Object));
  ValueList keys;
  if (!KeysOf(a[1], &keys)) return OperandError(fn, 2, "one of {object, set, array}", a[1]);
  Value ks = Value::Set(keys);
  MemberList m;
  for (const auto& e : a[0].Members()) {
    if (ks.Contains(e.first) == keep) m.push_back(e);
  }
  *out = Value::Object(std::move(m));
  return nullptr;
}

errors::Err ObjectRemove(BuiltinContext&, Args a, Value* out) {
  return SelectMembers("object.remove", a, false, out);
}

errors::Err ObjectFilter(BuiltinContext&, Args a, Value* out) {
  return SelectMembers("object.filter", a, true, out);
}

errors::Err ObjectUnion(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("object.union", a, 0, Kind::Object));
  REGO_RETURN_IF_ERROR(Want("object.union", a, 1, Kind::Object));
  *out = MergeObjects(a[0], a[1]);
  return nullptr;
}

errors::Err ObjectUnionN(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("object.union_n", a, 0, Kind::Array));
  Value acc = Value::EmptyObject();
  for (const Value& v : a[0].Items()) {
    if (!v.IsObject())
      return TypeErr("object.union_n",
                     "operand 1 must be array of objects but got array containing " +
                         std::string(TypeName(v)));
    acc = MergeObjects(acc, v);
  }
  *out = acc;
  return nullptr;
}

errors::Err ObjectSubset(BuiltinContext&, Args a, Value* out) {
  auto ok = [](const Value& v) { return v.IsObject() || v.IsSet() || v.IsArray(); };
  if (!ok(a[0])) return OperandError("object.subset", 1, "one of {object, array, set}", a[0]);
  if (!ok(a[1])) return OperandError("object.subset", 2, "one of {object, array, set}", a[1]);
  if (a[0].IsObject() != a[1].IsObject()) {
    return TypeErr("object.subset",
                   "both arguments must be objects, or both must be arrays or sets");
  }
  if (a[0].IsSet() && a[1].IsArray()) {
    return TypeErr("object.subset",
                   "both arguments must be objects, or both must be arrays or sets");
  }
  *out = Value::Bool(IsSubset(a[0], a[1]));
  return nullptr;
}

}  // namespace

void RegisterObjectsFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"object.get", 3, ObjectGet},       {"object.keys", 1, ObjectKeys},
      {"object.remove", 2, ObjectRemove}, {"object.filter", 2, ObjectFilter},
      {"object.union", 2, ObjectUnion},   {"object.union_n", 1, ObjectUnionN},
      {"object.subset", 2, ObjectSubset},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
