// The rule index: rules of a rule set keyed by the input values their bodies compare with
// constants.
#include <algorithm>

#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {

// Builds a lookup from input values to the rules that could hold for them, so that rules whose
// constant test cannot match need not be tried. indexKeys collects the tests of one rule, with
// inputPath recognising the input side; buildIndex spreads the rules over levels, one input path
// per level, and lists the rest in `always`. Level::Find then answers for a single value. A rule
// may stay a candidate needlessly but must not be dropped when its body could hold, so expressions
// of other shapes give no key.
bool Compiler::inputPath(const TermPtr& t, std::vector<Value>* path) {
  // The steps after the root must all be ground: input.a.b has three items and needs a
  // groundPrefix of 2.
  if (t->kind != TermKind::Ref || t->root != RefRoot::Input || t->items.size() < 2 ||
      t->groundPrefix + 1 != t->items.size())
    return false;
  path->clear();
  for (std::size_t i = 1; i < t->items.size(); ++i) path->push_back(t->items[i]->value);
  return true;
}

void Compiler::indexKeys(const Rule& r, std::vector<IndexKey>* out) {
  for (const Expr& e : r.body) {
    // A negated test holds for the other values, and `with` can change the input being read, so
    // neither tells which value the rule needs.
    if (e.negated || !e.withs.empty()) continue;
    const TermPtr *lhs = nullptr, *rhs = nullptr;
    bool member = false;
    if (e.kind == ExprKind::Unify) {
      lhs = &e.terms[0];
      rhs = &e.terms[1];
    } else if (e.kind == ExprKind::Term && e.terms[0]->kind == TermKind::Call &&
               e.terms[0]->builtin && e.terms[0]->items.size() == 2) {
      const std::string& name = e.terms[0]->builtin->name;
      if (name != "equal" && name != "internal.member_2") continue;
      member = name == "internal.member_2";
      lhs = &e.terms[0]->items[0];
      rhs = &e.terms[0]->items[1];
    } else {
      continue;
    }
    IndexKey k;
    // Equality may have the input on either side, so "GET" == input.method is swapped. Membership
    // may not, as its right side is the collection.
    if (!inputPath(*lhs, &k.path)) {
      if (member || !inputPath(*rhs, &k.path)) continue;
      std::swap(lhs, rhs);
    }
    const Term& c = **rhs;
    if (c.kind != TermKind::Scalar) continue;
    if (!member) {
      k.values.push_back(c.value);
    } else if (c.value.IsSet() || c.value.IsArray()) {
      // A test against {"GET", "HEAD"} gives one key with two values. An empty collection gives a
      // key with none, so the rule ends up in no list, which fits a test that cannot succeed.
      k.values = c.value.Items();
    } else {
      continue;
    }
    out->push_back(std::move(k));
  }
}

void Compiler::buildIndex(RuleSet& rs) {
  if (rs.kind == RuleKind::Function || rs.keyed || rs.rules.size() < 3) return;
  std::vector<std::vector<IndexKey>> keys(rs.rules.size());
  for (std::size_t i = 0; i < rs.rules.size(); ++i) {
    // An else branch holds exactly when the first body fails.
    if (!rs.rules[i]->elseRule) indexKeys(*rs.rules[i], &keys[i]);
  }
  auto idx = std::make_unique<RuleIndex>();
  std::vector<bool> placed(rs.rules.size(), false);
  // Greedily: the path most of the rules not placed yet are keyed on, while it keys two.
  while (idx->levels.size() < RuleIndex::kMaxLevels) {
    std::map<std::vector<Value>, std::size_t> uses;
    for (std::size_t i = 0; i < rs.rules.size(); ++i) {
      if (placed[i]) continue;
      // The set makes a rule count once per path, even if several of its expressions test that
      // path.
      std::set<std::vector<Value>> paths;
      for (const IndexKey& k : keys[i]) paths.insert(k.path);
      for (const auto& p : paths) ++uses[p];
    }
    const std::vector<Value>* best = nullptr;
    // Starting at 1 with a strict comparison demands two rules per level, so each round places
    // some and the loop ends. With three rules on [method] and two on [path], [method] becomes the
    // first level.
    std::size_t most = 1;
    for (const auto& [p, n] : uses) {
      if (n > most) {
        most = n;
        best = &p;
      }
    }
    if (!best) break;
    RuleIndex::Level level;
    level.path = *best;
    std::map<Value, std::vector<std::uint32_t>> by;
    for (std::size_t i = 0; i < rs.rules.size(); ++i) {
      if (placed[i]) continue;
      for (const IndexKey& k : keys[i]) {
        if (k.path != level.path) continue;
        auto pos = static_cast<std::uint32_t>(i);
        for (const Value& v : k.values) {
          auto& list = by[v];
          // Positions arrive in ascending order, so looking at the last one is enough to drop
          // repeats, such as from ["a", "a"].
          if (list.empty() || list.back() != pos) list.push_back(pos);
        }
        // One key per rule is enough to filter by, since all its tests must hold anyway.
        placed[i] = true;
        break;
      }
    }
    // The map yields its entries sorted by value, which the binary search in Find depends on.
    for (auto& [v, list] : by) level.keyed.emplace_back(v, std::move(list));
    idx->levels.push_back(std::move(level));
  }
  if (idx->levels.empty()) return;
  for (std::size_t i = 0; i < rs.rules.size(); ++i) {
    if (!placed[i]) idx->always.push_back(static_cast<std::uint32_t>(i));
  }
  rs.ruleIndex = std::move(idx);
}

}  // namespace tester::rego::compile

namespace tester::rego {

const std::vector<std::uint32_t>* RuleIndex::Level::Find(const Value& v) const {
  auto it = std::lower_bound(keyed.begin(), keyed.end(), v,
                             [](const auto& e, const Value& x) { return e.first < x; });
  if (it == keyed.end() || !(it->first == v)) return nullptr;
  return &it->second;
}

}  // namespace tester::rego
