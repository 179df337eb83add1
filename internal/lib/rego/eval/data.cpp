// References into data: the tree of rules walked along the reference, rule values merged
// with the base document, and the replacements of `with data` applied.
#include "internal/lib/rego/eval/evaluator.h"

namespace tester::rego::eval {

// Resolves a reference into data by descending the rule tree and the base document together, one
// key per step. The descent ends in stored data, in a rule's value from nodeValue or, if the
// reference stops above the rules, in a subtree put together by materialize; these two call each
// other, as rules can lie below rules. walkDataSlow descends with data replacements in effect and
// keeps the keys passed so far in path_, to compare with the replacements' paths. An undefined
// value is no solution, not an error, and returns true.
bool Evaluator::walkData(const DataNode* node, const Value& base, const Term& t, std::size_t i,
                         KV k) {
  while (true) {
    if (node && node->rules && base.defined()) {
      // Base data shadows rules at the same path.
      return walkStored(base, t, i, k);
    }
    if (node && node->rules) {
      Value v;
      if (!nodeValue(node, base, &v)) return false;
      if (!v.defined()) return true;
      return walkValue(v, t, i, k);
    }
    if (!node) {
      if (!base.defined()) return true;
      return walkStored(base, t, i, k);
    }
    if (i == t.items.size()) {
      Value v;
      if (!materialize(node, base, &v)) return false;
      return k(v);
    }
    const Term& p = *t.items[i];
    Value key;
    if (p.kind == TermKind::Scalar) {
      key = p.value;
    } else if (p.kind == TermKind::Var && slot(p.slot).defined()) {
      key = slot(p.slot);
    } else if (p.kind == TermKind::Var) {
      return iterateData(node, base, t, i, k);
    } else {
      // A computed key can have several values, and each of them walks on separately.
      return evalTerm(p, [&](const Value& kv) {
        auto it = node->children.find(kv);
        const Value* b = FindStored(base, kv);
        return walkData(it == node->children.end() ? nullptr : it->second.get(), b ? *b : Value(),
                        t, i + 1, k);
      });
    }
    auto it = node->children.find(key);
    // FindStored turns a number into its text, so data.a[3] reaches the base member "3", while the
    // tree is searched by the key as it is.
    const Value* b = FindStored(base, key);
    if (it == node->children.end() && !b) return true;
    node = it == node->children.end() ? nullptr : it->second.get();
    Value nb = b ? *b : Value();
    return walkData(node, nb, t, i + 1, k);
  }
}

bool Evaluator::iterateData(const DataNode* node, const Value& base, const Term& t, std::size_t i,
                            KV k) {
  const Term& p = *t.items[i];
  // Tree keys come first, then the base members the tree lacks, so each key is visited once: p and
  // q in the tree with q and z in the base give p, q, z.
  std::vector<Value> keys;
  for (const auto& [key, child] : node->children) keys.push_back(key);
  for (const auto& [key, v] : base.Members()) {
    if (!node->children.count(key)) keys.push_back(key);
  }
  for (const Value& key : keys) {
    auto it = node->children.find(key);
    const Value* b = base.Find(key);
    // The slot is looked up anew each time, as frames pushed during the walk may move the stack.
    // It stays bound for the rest of the reference and the continuation, and is cleared even when
    // the search stops.
    slot(p.slot) = key;
    bool r = dataOverrides_.empty()
                 ? walkData(it == node->children.end() ? nullptr : it->second.get(),
                            b ? *b : Value(), t, i + 1, k)
                 : walkDataSlowStep(it == node->children.end() ? nullptr : it->second.get(),
                                    b ? *b : Value(), key, t, i + 1, k);
    slot(p.slot) = Value();
    if (!r) return false;
  }
  return true;
}

bool Evaluator::walkDataSlow(const DataNode* node, const Value& base, const Term& t, std::size_t i,
                             KV k) {
  // A replacement at exactly this path hides both rules and base data; of several, the last added
  // wins.
  if (const Value* o = overrideAt()) {
    Value v = *o;
    return walkValue(v, t, i, k);
  }
  if (node && node->rules) {
    Value v;
    if (!nodeValue(node, base, &v)) return false;
    v = applyOverridesBelow(v);
    if (!v.defined()) return true;
    return walkValue(v, t, i, k);
  }
  // Only paths strictly under path_ count: at a, a replacement of a.b does, one of c does not.
  bool below = false;
  for (const auto& [path, val] : dataOverrides_) {
    if (path.size() > path_.size() && std::equal(path_.begin(), path_.end(), path.begin()))
      below = true;
  }
  if (!node && !below) {
    if (!base.defined()) return true;
    return walkStored(base, t, i, k);
  }
  if (i == t.items.size()) {
    Value v;
    if (node && !materialize(node, base, &v)) return false;
    if (!node) v = base;
    v = applyOverridesBelow(v.defined() ? v : Value::EmptyObject());
    return k(v);
  }
  const Term& p = *t.items[i];
  auto step = [&](const Value& key) {
    const DataNode* child = nullptr;
    if (node) {
      auto it = node->children.find(key);
      if (it != node->children.end()) child = it->second.get();
    }
    const Value* b = FindStored(base, key);
    return walkDataSlowStep(child, b ? *b : Value(), key, t, i + 1, k);
  };
  // The variable must also range over keys that only a replacement adds, so the subtree is merged
  // first and walkValue goes over the result.
  if (p.kind == TermKind::Var && !slot(p.slot).defined()) {
    Value v;
    if (node && !materialize(node, base, &v)) return false;
    if (!node) v = base;
    v = applyOverridesBelow(v.defined() ? v : Value::EmptyObject());
    return walkValue(v, t, i, k);
  }
  return evalTerm(p, step);
}

// Lays the children's values over the base members. Functions and undefined rules add no key,
// while a child without rules of its own and without base data still gives an object, possibly
// empty. False means an error.
bool Evaluator::materialize(const DataNode* node, const Value& base, Value* out) {
  if (!node->hasRulesBelow && !node->rules) {
    *out = base.defined() ? base : Value::EmptyObject();
    return true;
  }
  MemberList members = base.IsObject() ? base.Members() : MemberList{};
  for (const auto& [key, child] : node->children) {
    const Value* b = base.Find(key);
    Value v;
    if (child->rules && b) continue;  // base data shadows rules at the same path
    if (child->rules) {
      if (child->rules->kind == RuleKind::Function) continue;
      if (!nodeValue(child.get(), b ? *b : Value(), &v)) return false;
    } else {
      if (!materialize(child.get(), b ? *b : Value(), &v)) return false;
    }
    if (!v.defined()) continue;
    bool replaced = false;
    for (auto& m : members) {
      if (m.first == key) {
        m.second = v;
        replaced = true;
      }
    }
    if (!replaced) members.emplace_back(key, v);
  }
  *out = Value::Object(std::move(members));
  return true;
}

bool Evaluator::nodeValue(const DataNode* node, const Value& base, Value* out) {
  const RuleSet& rs = *node->rules;
  if (rs.kind == RuleKind::Function) {
    *out = Value();
    return true;
  }
  if (!ruleSetValue(rs, out)) return false;
  // Only an object can take in values from below; a set or a scalar is returned as it is.
  if (node->hasRulesBelow && (out->IsObject() || !out->defined())) {
    Value extra;
    if (!materialize(node, base, &extra)) return false;
    if (!out->defined()) {
      // If nothing lies below either, the node stays undefined instead of becoming an empty
      // object.
      if (!extra.Members().empty()) *out = extra;
      return true;
    }
    Value merged;
    // Below the keys of the rules' heads are the rules' own values, which do not merge.
    int depth = rs.keyed && !rs.rules.empty()
                    ? static_cast<int>(rs.rules[0]->head.size() - rs.rules[0]->keyStart)
                    : 0;
    if (!mergeValues(*out, extra, &merged, depth, rs.kind == RuleKind::MultiValue))
      return conflict("object keys must be unique", rs.rules.empty() ? Loc{} : rs.rules[0]->loc);
    *out = std::move(merged);
  }
  return true;
}

// At depth 1, {x: 1} and {y: 2} give both members, while {x: 1} and {x: 2} recurse on x at depth
// 0, where unequal values return false. With multi set, two sets are joined even at depth 0.
bool Evaluator::mergeValues(const Value& a, const Value& b, Value* out, int depth, bool multi) {
  if (depth <= 0 && !(multi && a.IsSet() && b.IsSet())) {
    if (!(a == b)) return false;
    *out = a;
    return true;
  }
  if (a.IsObject() && b.IsObject()) {
    MemberList m = a.Members();
    for (const auto& [k, v] : b.Members()) {
      bool found = false;
      for (auto& e : m) {
        if (e.first == k) {
          found = true;
          Value sub;
          if (!mergeValues(e.second, v, &sub, depth - 1, multi)) return false;
          e.second = sub;
        }
      }
      if (!found) m.emplace_back(k, v);
    }
    *out = Value::Object(std::move(m));
    return true;
  }
  if (a.IsSet() && b.IsSet()) {
    ValueList items = a.Items();
    items.insert(items.end(), b.Items().begin(), b.Items().end());
    *out = Value::Set(std::move(items));
    return true;
  }
  if (a == b) {
    *out = a;
    return true;
  }
  return false;
}

}  // namespace tester::rego::eval
