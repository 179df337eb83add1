// Values of rule sets kept from one evaluation to the next on the same thread.
//
// A rule set with RuleSet::inputKeys depends on nothing that changes between evaluations
// but the input at those paths, so its value is the same whenever the input holds the same
// values there: an evaluation takes it from here instead of evaluating the rules again
// (an RBAC table read by role and action is then evaluated once per role and action).
//
// Each thread keeps the values of one program at a time, the one it evaluated last, and a
// few per rule set, the oldest replaced first. A rule set whose values are seldom found
// again on a thread (a key such as a user id) stops being kept there. Kept values share no
// pinned constant of the program, so they may outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/lib/rego/compile/compiler.h"
#include "internal/lib/rego/value.h"

namespace tester::rego::eval {

class ReusedValues {
 public:
  // The calling thread's store for prog, emptied first when it held another program's.
  static ReusedValues& ForThread(const Program& prog);

  // Whether values may be kept under this key: a key is at most kMaxKeyBytes (about), so
  // that a large input at a key path neither fills memory nor costs its comparison.
  static bool Keyable(std::span<const Value> key);

  // The value kept for rs with these values at its input keys (the same values written the
  // same way: 1.0 is no key for 1), or nullptr. Valid until the next call on this thread.
  const Value* Find(const RuleSet& rs, std::span<const Value> key);
  // Keeps v for rs with these values at its input keys.
  void Keep(const RuleSet& rs, std::span<const Value> key, const Value& v);

 private:
  static constexpr std::size_t kPerRuleSet = 16;
  static constexpr std::size_t kMaxKeyBytes = 256;
  // After this many lookups of a rule set, it stays only if a quarter of them found a value.
  static constexpr std::uint32_t kTrialLookups = 256;

  struct Entry {
    std::vector<Value> key;
    Value value;
  };
  struct PerRuleSet {
    std::vector<Entry> entries;
    std::size_t next = 0;  // the entry replaced next once all are in use
    std::uint32_t lookups = 0;
    std::uint32_t hits = 0;
    bool off = false;
  };

  std::uint64_t program_ = 0;
  std::vector<PerRuleSet> sets_;
};

}  // namespace tester::rego::eval
