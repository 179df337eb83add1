// References into values: the local or input root walked item by item, iterating
// where an item is a variable.
#include "internal/lib/rego/eval/evaluator.h"

namespace tester::rego::eval {

bool Evaluator::evalRef(const Term& t, KV k) {
  switch (t.root) {
    case RefRoot::Input:
      if (!input_.defined()) return true;
      return walkValue(input_, t, 1, k);
    case RefRoot::Data:
      if (!dataOverrides_.empty()) {
        // References met while walking (in rules, in continuations) walk on their own path.
        std::vector<Value> outer;
        outer.swap(path_);
        bool r = walkDataSlow(&prog_.root, data_, t, 1, k);
        path_.swap(outer);
        return r;
      }
      if (t.dataNode) {
        // Start where the constant prefix ends; the base data along it, if there is any.
        Value base = data_;
        for (std::size_t i = 1; i <= t.dataDepth && base.defined(); ++i) {
          if (base.Members().empty()) {
            base = Value();
            break;
          }
          const Value* b = base.Find(t.items[i]->value);
          base = b ? *b : Value();
        }
        return walkData(t.dataNode, base, t, 1 + t.dataDepth, k);
      }
      return walkData(&prog_.root, data_, t, 1, k);
    case RefRoot::Local: {
      Value head = slot(t.items[0]->slot);
      if (!head.defined())
        return fail(MakeError("eval_internal_error", "var " + t.items[0]->name + " is unbound",
                              t.loc.Text()));
      return walkValue(head, t, 1, k);
    }
    case RefRoot::Term:
      return evalTerm(*t.items[0], [&](const Value& head) { return walkValue(head, t, 1, k); });
    case RefRoot::Unresolved:
      break;
  }
  return fail(MakeError("eval_internal_error", "unresolved reference", t.loc.Text()));
}

template <bool Stored>
bool Evaluator::walkValueT(const Value& v, const Term& t, std::size_t i, KV k) {
  if (i == t.items.size()) return k(v);
  const Term& p = *t.items[i];
  if (p.kind == TermKind::Scalar) return index<Stored>(v, p.value, t, i, k);
  if (p.kind == TermKind::Var) {
    Value& s = slot(p.slot);
    if (s.defined()) {
      Value key = s;
      return index<Stored>(v, key, t, i, k);
    }
    return iterate(v, [&](const Value& key, const Value& member) {
      slot(p.slot) = key;
      bool r = walkValueT<Stored>(member, t, i + 1, k);
      slot(p.slot) = Value();
      return r;
    });
  }
  if (unboundPattern(p)) {
    return iterate(v, [&](const Value& key, const Value& member) {
      return unify(p, key, [&]() { return walkValueT<Stored>(member, t, i + 1, k); });
    });
  }
  return evalTerm(p, [&](const Value& key) { return index<Stored>(v, key, t, i, k); });
}

bool Evaluator::walkStored(const Value& v, const Term& t, std::size_t i, KV k) {
  return walkValueT<true>(v, t, i, k);
}

Value Evaluator::StoredKey(const Value& coll, const Value& key) {
  if (key.IsNumber() && coll.IsObject()) return Value::String(key.NumberText());
  if (key.IsString() && coll.IsArray()) {
    const std::string& s = key.AsString();
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos)
      return key;
    return Value::Int(std::stoll(s));
  }
  return key;
}

template <bool Stored>
bool Evaluator::index(const Value& v, const Value& key0, const Term& t, std::size_t i, KV k) {
  const Value* keyp = &key0;
  Value converted;
  if constexpr (Stored) {
    if ((key0.IsNumber() && v.IsObject()) || (key0.IsString() && v.IsArray())) {
      converted = StoredKey(v, key0);
      keyp = &converted;
    }
  }
  const Value& key = *keyp;
  switch (v.kind()) {
    case Kind::Object: {
      const Value* m = key.IsString() ? v.Find(std::string_view(key.AsString())) : v.Find(key);
      if (!m) return true;
      Value member = *m;
      return walkValueT<Stored>(member, t, i + 1, k);
    }
    case Kind::Array: {
      std::int64_t n;
      if (!key.IsNumber() || !key.ToInt64(&n) || n < 0 ||
          static_cast<std::size_t>(n) >= v.Items().size())
        return true;
      Value member = v.Items()[static_cast<std::size_t>(n)];
      return walkValueT<Stored>(member, t, i + 1, k);
    }
    case Kind::Set:
      if (!v.Contains(key)) return true;
      return walkValueT<Stored>(key, t, i + 1, k);
    default:
      return true;
  }
}

}  // namespace tester::rego::eval
