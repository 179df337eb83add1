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

namespace {

// Whether a and b are the same value written the same way: the engine keeps the text of a
// number (1.0 is not printed as 1), so a value kept for one must not answer for the other.
bool SamePrinted(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Undefined:
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.AsBool() == b.AsBool();
    case Kind::Number:
      if (a.FitsInt64() && b.FitsInt64()) return a.AsInt64() == b.AsInt64();
      return a == b && a.NumberText() == b.NumberText();
    case Kind::String:
      return a.AsString() == b.AsString();
    case Kind::Array:
    case Kind::Set: {
      const ValueList& x = a.Items();
      const ValueList& y = b.Items();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!SamePrinted(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      const MemberList& x = a.Members();
      const MemberList& y = b.Members();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!SamePrinted(x[i].first, y[i].first) || !SamePrinted(x[i].second, y[i].second)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

// Takes about the bytes of v from budget; false, once budget would go below zero.
bool TakeBytes(const Value& v, std::size_t& budget) {
  const std::size_t own = 8 + (v.IsString() ? v.AsString().size() : 0);
  if (own > budget) return false;
  budget -= own;
  switch (v.kind()) {
    case Kind::Array:
    case Kind::Set:
      for (const Value& i : v.Items()) {
        if (!TakeBytes(i, budget)) return false;
      }
      return true;
    case Kind::Object:
      for (const auto& [k, i] : v.Members()) {
        if (!TakeBytes(k, budget) || !TakeBytes(i, budget)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

bool ReusedValues::Keyable(std::span<const Value> key) {
  std::size_t budget = kMaxKeyBytes;
  for (const Value& k : key) {
    if (!TakeBytes(k, budget)) return false;
  }
  return true;
}

const Value* ReusedValues::Find(const RuleSet& rs, std::span<const Value> key) {
  PerRuleSet& set = sets_[rs.index];
  if (set.off) return nullptr;
  ++set.lookups;
  for (const Entry& e : set.entries) {
    if (std::equal(key.begin(), key.end(), e.key.begin(), SamePrinted)) {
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
