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

bool Evaluator::walkValue(const Value& v, const Term& t, std::size_t i, KV k, bool stored) {
  if (i == t.items.size()) return k(v);
  const Term& p = *t.items[i];
  if (p.kind == TermKind::Scalar) return index(v, p.value, t, i, k, stored);
  if (p.kind == TermKind::Var) {
    Value& s = slot(p.slot);
    if (s.defined()) {
      Value key = s;
      return index(v, key, t, i, k, stored);
    }
    return iterate(v, [&](const Value& key, const Value& member) {
      slot(p.slot) = key;
      bool r = walkValue(member, t, i + 1, k, stored);
      slot(p.slot) = Value();
      return r;
    });
  }
  if (unboundPattern(p)) {
    return iterate(v, [&](const Value& key, const Value& member) {
      return unify(p, key, [&]() { return walkValue(member, t, i + 1, k, stored); });
    });
  }
  return evalTerm(p, [&](const Value& key) { return index(v, key, t, i, k, stored); });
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

bool Evaluator::index(const Value& v, const Value& key0, const Term& t, std::size_t i, KV k,
                      bool stored) {
  Value converted;
  if (stored && (key0.IsNumber() || key0.IsString())) converted = StoredKey(v, key0);
  const Value& key = converted.defined() ? converted : key0;
  switch (v.kind()) {
    case Kind::Object: {
      const Value* m = key.IsString() ? v.Find(std::string_view(key.AsString())) : v.Find(key);
      if (!m) return true;
      Value member = *m;
      return walkValue(member, t, i + 1, k, stored);
    }
    case Kind::Array: {
      std::int64_t n;
      if (!key.IsNumber() || !key.ToInt64(&n) || n < 0 ||
          static_cast<std::size_t>(n) >= v.Items().size())
        return true;
      Value member = v.Items()[static_cast<std::size_t>(n)];
      return walkValue(member, t, i + 1, k, stored);
    }
    case Kind::Set:
      if (!v.Contains(key)) return true;
      return walkValue(key, t, i + 1, k, stored);
    default:
      return true;
  }
}

}  // namespace tester::rego::eval
