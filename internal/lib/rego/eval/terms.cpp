// Terms: scalars, variables, collections, comprehensions and template strings.
#include "internal/lib/rego/eval/evaluator.h"

namespace tester::rego::eval {

bool Evaluator::evalTerm(const Term& t, KV k) {
  switch (t.kind) {
    case TermKind::Scalar:
      return k(t.value);
    case TermKind::Var: {
      Value v = slot(t.slot);
      if (!v.defined())
        return fail(
            MakeError("eval_internal_error", "var " + t.name + " is unbound", t.loc.Text()));
      return k(v);
    }
    case TermKind::Ref:
      return evalRef(t, k);
    case TermKind::Array:
    case TermKind::Set: {
      ValueList vals(t.items.size());
      return evalItems(t.items, 0, vals, [&]() {
        return k(t.kind == TermKind::Array ? Value::Array(vals) : Value::Set(vals));
      });
    }
    case TermKind::Object: {
      ValueList vals(t.pairs.size() * 2);
      return evalPairs(t, 0, vals, [&]() {
        MemberList m;
        m.reserve(t.pairs.size());
        for (std::size_t i = 0; i < t.pairs.size(); ++i)
          m.emplace_back(vals[2 * i], vals[2 * i + 1]);
        return k(Value::Object(std::move(m)));
      });
    }
    case TermKind::ArrayCompr:
    case TermKind::SetCompr: {
      ValueList out;
      evalBody(*t.body, 0, [&]() {
        return evalTerm(*t.key, [&](const Value& v) {
          out.push_back(v);
          return true;
        });
      });
      if (err_) return false;
      return k(t.kind == TermKind::SetCompr ? Value::Set(std::move(out))
                                            : Value::Array(std::move(out)));
    }
    case TermKind::ObjectCompr: {
      MemberList out;
      evalBody(*t.body, 0, [&]() {
        return evalTerm(*t.key, [&](const Value& key) {
          return evalTerm(*t.val, [&](const Value& v) {
            out.emplace_back(key, v);
            return true;
          });
        });
      });
      if (err_) return false;
      // False only when stopSort said stop and recorded the error.
      if (!InterruptibleStableSort(
              out, [](const Member& a, const Member& b) { return a.first < b.first; }))
        return false;
      for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i].first == out[i - 1].first && !(out[i].second == out[i - 1].second)) {
          return conflict("object keys must be unique", t.loc);
        }
      }
      return k(Value::Object(std::move(out)));
    }
    case TermKind::Call:
      return evalCall(t, k);
    case TermKind::Template: {
      ValueList vals(t.items.size());
      return evalTemplate(t, 0, vals, [&]() {
        std::string s;
        for (const Value& v : vals) s += v.IsString() ? v.AsString() : v.ToString();
        return k(Value::String(std::move(s)));
      });
    }
  }
  return true;
}

bool Evaluator::evalTemplate(const Term& t, std::size_t i, ValueList& vals, K k) {
  if (i == t.items.size()) return k();
  const Term& item = *t.items[i];
  if (item.kind == TermKind::ArrayCompr && item.name == "$template") {
    // An expression with `with` modifiers, wrapped by the parser: its first value.
    return evalTerm(item, [&](const Value& arr) {
      vals[i] = arr.Items().empty() ? Value::String("<undefined>") : arr.Items()[0];
      return evalTemplate(t, i + 1, vals, k);
    });
  }
  bool any = false;
  bool r = evalTerm(item, [&](const Value& v) {
    if (any) return true;  // a template expression yields one value
    any = true;
    vals[i] = v;
    return evalTemplate(t, i + 1, vals, k);
  });
  if (!any && !err_) {
    vals[i] = Value::String("<undefined>");
    return evalTemplate(t, i + 1, vals, k);
  }
  return r;
}

bool Evaluator::evalPairs(const Term& t, std::size_t i, ValueList& vals, K k) {
  if (i == t.pairs.size()) return k();
  return evalTerm(*t.pairs[i].first, [&](const Value& key) {
    return evalTerm(*t.pairs[i].second, [&](const Value& v) {
      vals[2 * i] = key;
      vals[2 * i + 1] = v;
      return evalPairs(t, i + 1, vals, k);
    });
  });
}

}  // namespace tester::rego::eval
