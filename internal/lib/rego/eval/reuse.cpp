#include "internal/lib/rego/eval/reuse.h"

#include <algorithm>

namespace tester::rego::eval {

ReusedValues& ReusedValues::ForThread(const Program& prog) {
  thread_local ReusedValues store;
  if (store.program_ != prog.id) {
    store.sets_.clear();
    store.sets_.resize(prog.ruleSets.size());
    store.program_ = prog.id;
  }
  return store;
}

const Value* ReusedValues::Find(const RuleSet& rs, std::span<const Value> key) {
  PerRuleSet& set = sets_[rs.index];
  if (set.off) return nullptr;
  ++set.lookups;
  for (const Entry& e : set.entries) {
    // Values compare equal only to values of their kind, undefined to undefined.
    if (std::equal(key.begin(), key.end(), e.key.begin())) {
      ++set.hits;
      return &e.value;
    }
  }
  if (set.lookups >= kTrialLookups && set.hits < set.lookups / 4) {
    set.off = true;
    set.entries.clear();
    set.entries.shrink_to_fit();
  }
  return nullptr;
}

void ReusedValues::Keep(const RuleSet& rs, std::span<const Value> key, const Value& v) {
  PerRuleSet& set = sets_[rs.index];
  if (set.off) return;
  Entry e;
  e.key.reserve(key.size());
  for (const Value& k : key) e.key.push_back(Detached(k));
  e.value = Detached(v);
  if (set.entries.size() < kPerRuleSet) {
    set.entries.push_back(std::move(e));
    return;
  }
  set.entries[set.next] = std::move(e);
  set.next = (set.next + 1) % kPerRuleSet;
}

}  // namespace tester::rego::eval
