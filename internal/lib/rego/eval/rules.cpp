// The values of rule sets: complete, multi-value and keyed rules, defaults and else
// chains, cached per evaluation and, for rule sets keyed on the input, across evaluations
// on the thread (reuse.h).
#include "internal/lib/rego/eval/evaluator.h"
#include "internal/lib/rego/eval/reuse.h"

namespace tester::rego::eval {

bool Evaluator::ruleSetValue(const RuleSet& rs, Value* out) {
  if (opts_.failedAt && !watchedSet_) [[unlikely]]
    watchRuleSet(rs);
  if (!prog_.constKnown.empty() && prog_.constKnown[rs.index] && dataOverrides_.empty() &&
      funcOverrides_.empty() && &rs != watchedSet_) {
    *out = prog_.constValues[rs.index];
    return true;
  }
  std::uint8_t& state = cacheState_[rs.index];
  if (state == kCached) {
    *out = cacheVal_[rs.index];
    return true;
  }
  if (state == kBeingEvaluated) {
    return fail(MakeError("rego_recursion_error", "rule " + rs.name + " is recursive"));
  }
  Value v;
  std::array<Value, RuleSet::kMaxInputKeys> key;
  bool reuse = reusable(rs);
  if (reuse) {
    inputKey(rs, key);
    reuse = ReusedValues::Keyable(keyOf(rs, key));
  }
  const Value* kept = reuse ? ReusedValues::ForThread(prog_).Find(rs, keyOf(rs, key)) : nullptr;
  if (kept) {
    v = *kept;
  } else {
    state = kBeingEvaluated;
    bool ok = rs.keyed
                  ? keyedValue(rs, &v)
                  : (rs.kind == RuleKind::MultiValue ? setValue(rs, &v) : completeValue(rs, &v));
    // Nothing computed after an error is kept: a stopped sort may have left values undefined.
    if (!ok || err_) {
      cacheState_[rs.index] = kNotCached;
      return false;
    }
    // The store is asked again: an evaluation nested on this thread may have taken it for
    // its own program meanwhile.
    if (reuse) ReusedValues::ForThread(prog_).Keep(rs, keyOf(rs, key), v);
  }
  cacheState_[rs.index] = kCached;
  cacheVal_[rs.index] = v;
  *out = std::move(v);
  return true;
}

bool Evaluator::reusable(const RuleSet& rs) const {
  // Replaced data or functions change what the rules mean; a watched rule set must be
  // evaluated; strict evaluations fail where others take a built-in's error as undefined.
  return !rs.inputKeys.empty() && opts_.reuseValues && dataOverrides_.empty() &&
         funcOverrides_.empty() && !opts_.failedAt && !opts_.strictBuiltinErrors;
}

void Evaluator::inputKey(const RuleSet& rs, std::array<Value, RuleSet::kMaxInputKeys>& key) {
  if (!input_.defined()) return;
  for (std::size_t i = 0; i < rs.inputKeys.size(); ++i) {
    // The path is made of constants: at most one value, and nothing bound on the way.
    walkValue(input_, *rs.inputKeys[i], 1, [&](const Value& v) {
      key[i] = v;
      return false;
    });
  }
}

void Evaluator::watchRuleSet(const RuleSet& rs) {
  watchedSet_ = &rs;
  for (const RulePtr& r : rs.rules) {
    for (const Rule* e = r.get(); e; e = e->elseRule.get()) watchedBodies_.push_back(&e->body);
  }
  watching_ = !watchedBodies_.empty();
}

bool Evaluator::evalBodyWatched(const Body& b, std::size_t i, K k) {
  noteReached(b, i);
  if (i == b.size()) return k();
  return evalExpr(b[i], [&]() { return evalBodyWatched(b, i + 1, k); });
}

void Evaluator::noteReached(const Body& b, std::size_t i) {
  if (std::find(watchedBodies_.begin(), watchedBodies_.end(), &b) == watchedBodies_.end()) return;
  if (i == b.size()) {
    // This body passed: what failed is elsewhere (the rule's value, or nothing).
    if (furthestBody_ == &b) furthestBody_ = nullptr;
    return;
  }
  if (!furthestBody_ || i > furthestIndex_) {
    furthestBody_ = &b;
    furthestIndex_ = i;
  }
}

bool Evaluator::ruleValues(const Rule& r, int slots, KV onValue) {
  for (const Rule* e = &r; e; e = e->elseRule.get()) {
    bool produced = false;
    std::size_t saved = pushFrame(slots);
    auto value = [&]() {
      return evalTerm(*e->value, [&](const Value& v) {
        produced = true;
        return onValue(v);
      });
    };
    bool cont = watching_ ? evalBodyWatched(e->body, 0, value) : evalBody(e->body, 0, value);
    popFrame(saved);
    if (err_) return false;
    if (!cont) return false;
    if (produced) break;
  }
  return true;
}

bool Evaluator::completeValue(const RuleSet& rs, Value* out) {
  Value result;
  const Rule* first = nullptr;
  forCandidates(rs, [&](const Rule& r) {
    bool cont = ruleValues(r, r.slots, [&](const Value& v) {
      if (result.defined() && !(result == v)) {
        return conflict("complete rules must not produce multiple outputs", r.loc);
      }
      if (!first) first = &r;
      result = v;
      return !rs.constantTrue;
    });
    return !err_ && cont;
  });
  if (err_) return false;
  if (!result.defined() && !defaultValue(rs, &result)) return false;
  *out = std::move(result);
  return true;
}

bool Evaluator::defaultValue(const RuleSet& rs, Value* out) {
  if (!rs.defaultRule) return true;
  std::size_t saved = pushFrame(rs.defaultRule->slots);
  evalTerm(*rs.defaultRule->value, [&](const Value& v) {
    *out = v;
    return false;
  });
  popFrame(saved);
  return !err_;
}

bool Evaluator::setValue(const RuleSet& rs, Value* out) {
  ValueList members;
  forCandidates(rs, [&](const Rule& r) {
    std::size_t saved = pushFrame(r.slots);
    evalBody(r.body, 0, [&]() {
      return evalTerm(*r.member, [&](const Value& v) {
        members.push_back(v);
        return true;
      });
    });
    popFrame(saved);
    return !err_;
  });
  if (err_) return false;
  *out = Value::Set(std::move(members));
  return true;
}

bool Evaluator::keyedValue(const RuleSet& rs, Value* out) {
  std::vector<Entry> entries;
  for (const RulePtr& r : rs.rules) {
    std::size_t saved = pushFrame(r->slots);
    std::vector<Value> keys(r->head.size() - r->keyStart);
    for (const Rule* e = r.get(); e; e = e->elseRule.get()) {
      bool produced = false;
      evalBody(e->body, 0, [&]() {
        return evalKeys(*e, e->keyStart, keys, [&]() {
          const Term& vt = rs.kind == RuleKind::MultiValue ? *e->member : *e->value;
          return evalTerm(vt, [&](const Value& v) {
            produced = true;
            entries.push_back(Entry{keys, v, e});
            return true;
          });
        });
      });
      if (err_ || produced) break;
    }
    popFrame(saved);
    if (err_) return false;
  }
  bool multi = rs.kind == RuleKind::MultiValue;
  if (!InterruptibleStableSort(entries,
                               [](const Entry& a, const Entry& b) { return a.keys < b.keys; }))
    return false;  // stopSort recorded the error
  // Conflicts: the same keys with different values.
  if (!multi) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (entries[i].keys == entries[i - 1].keys && !(entries[i].value == entries[i - 1].value)) {
        return conflict("object keys must be unique", entries[i].rule->loc);
      }
    }
  }
  if (entries.empty()) {
    *out = Value::EmptyObject();
    return true;
  }
  Value v;
  if (!buildNested(entries, 0, entries.size(), 0, multi, &v)) return false;
  *out = std::move(v);
  return true;
}

bool Evaluator::buildNested(const std::vector<Entry>& es, std::size_t from, std::size_t to,
                            std::size_t depth, bool multi, Value* out) {
  if (depth == es[from].keys.size()) {
    if (multi) {
      ValueList members;
      for (std::size_t i = from; i < to; ++i) members.push_back(es[i].value);
      *out = Value::Set(std::move(members));
    } else {
      *out = es[from].value;
    }
    return true;
  }
  MemberList members;
  std::size_t i = from;
  while (i < to) {
    std::size_t j = i + 1;
    while (j < to && es[j].keys[depth] == es[i].keys[depth]) ++j;
    // A prefix that is also a complete key conflicts with deeper keys.
    bool leafHere = false;
    for (std::size_t x = i; x < j; ++x) leafHere = leafHere || es[x].keys.size() == depth + 1;
    bool deeper = false;
    for (std::size_t x = i; x < j; ++x) deeper = deeper || es[x].keys.size() > depth + 1;
    if (leafHere && deeper && !multi)
      return conflict("object keys must be unique", es[i].rule->loc);
    Value child;
    if (!buildNested(es, i, j, depth + 1, multi, &child)) return false;
    members.emplace_back(es[i].keys[depth], child);
    i = j;
  }
  *out = Value::Object(std::move(members));
  return true;
}

}  // namespace tester::rego::eval
