// Unification of terms with terms and with values, binding variables on the way.
#include "internal/lib/rego/eval/evaluator.h"

namespace tester::rego::eval {

bool Evaluator::unboundPattern(const Term& t) {
  switch (t.kind) {
    case TermKind::Var:
      return !slot(t.slot).defined();
    case TermKind::Array:
      for (auto& i : t.items) {
        if (unboundPattern(*i)) return true;
      }
      return false;
    case TermKind::Object:
      for (auto& [key, v] : t.pairs) {
        if (unboundPattern(*v)) return true;
      }
      return false;
    default:
      return false;
  }
}

bool Evaluator::unifyTerms(const Term& a, const Term& b, K k) {
  bool ua = unboundPattern(a), ub = unboundPattern(b);
  if (ua && ub) {
    if (a.kind == TermKind::Array && b.kind == TermKind::Array) {
      if (a.items.size() != b.items.size()) return true;
      return unifyPairwise(a, b, 0, k);
    }
    if (a.kind == TermKind::Object && b.kind == TermKind::Object) {
      if (a.pairs.size() != b.pairs.size()) return true;
      return unifyObjects(a, b, 0, k);
    }
    return fail(
        MakeError("rego_unsafe_var_error", "unification of two unbound patterns", a.loc.Text()));
  }
  if (ua) return evalTerm(b, [&](const Value& v) { return unify(a, v, k); });
  return evalTerm(a, [&](const Value& v) { return unify(b, v, k); });
}

bool Evaluator::unifyObjects(const Term& a, const Term& b, std::size_t i, K k) {
  if (i == a.pairs.size()) return k();
  return evalTerm(*a.pairs[i].first, [&](const Value& key) {
    for (const auto& pair : b.pairs) {
      // Named copies of the pair's parts: lambdas below capture them (clang before 16
      // cannot capture structured bindings).
      const auto& bk = pair.first;
      const auto& bv = pair.second;
      bool done = false;
      bool r = evalTerm(*bk, [&](const Value& key2) {
        if (!(key == key2)) return true;
        done = true;
        return unifyTerms(*a.pairs[i].second, *bv, [&]() { return unifyObjects(a, b, i + 1, k); });
      });
      if (!r) return false;
      if (done) return true;
    }
    return true;
  });
}

bool Evaluator::unify(const Term& p, const Value& v, K k) {
  switch (p.kind) {
    case TermKind::Var: {
      Value& s = slot(p.slot);
      if (s.defined()) return s == v ? k() : true;
      s = v;
      bool r = k();
      slot(p.slot) = Value();
      return r;
    }
    case TermKind::Scalar:
      return p.value == v ? k() : true;
    case TermKind::Array:
      if (!v.IsArray() || v.Items().size() != p.items.size()) return true;
      return unifyArray(p, v, 0, k);
    case TermKind::Object:
      if (!v.IsObject() || v.Members().size() != p.pairs.size()) return true;
      return unifyObject(p, v, 0, k);
    default:
      return evalTerm(p, [&](const Value& pv) { return pv == v ? k() : true; });
  }
}

bool Evaluator::unifyObject(const Term& p, const Value& v, std::size_t i, K k) {
  if (i == p.pairs.size()) return k();
  return evalTerm(*p.pairs[i].first, [&](const Value& key) {
    const Value* member = v.Find(key);
    if (!member) return true;
    Value m = *member;
    return unify(*p.pairs[i].second, m, [&]() { return unifyObject(p, v, i + 1, k); });
  });
}

}  // namespace tester::rego::eval
