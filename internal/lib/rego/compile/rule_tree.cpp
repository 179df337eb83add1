// The tree of rule sets: modules merged by package, rules grouped by path, their kinds checked.
#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {

// Merges modules into one program: rules with the same path share a RuleSet, whichever module they
// come from, and each set hangs in the data tree at its path. addModule runs once per module and
// fills sets_, ruleSet_, pkgPaths_ and pkgNames_, which other steps look things up in.
// checkRuleSet judges a set as a whole, so it belongs after the modules are added.
void Compiler::addModule(Module& m) {
  std::vector<Value> pkg;
  if (m.package.empty() || m.package[0] != "data") {
    pkg.push_back(Value::String(m.package.empty() ? "" : m.package[0]));
  }
  for (std::size_t i = 1; i < m.package.size(); ++i) pkg.push_back(Value::String(m.package[i]));
  pkgPaths_[&m] = pkg;
  {
    // An empty package still exists in the data tree (as an empty object).
    DataNode* node = &prog_.root;
    for (const Value& seg : pkg) {
      node->hasRulesBelow = true;
      auto& child = node->children[seg];
      if (!child) child = std::make_unique<DataNode>();
      node = child.get();
    }
  }
  auto& names = pkgNames_[pkg];
  for (RulePtr& r : m.rules) {
    names.insert(r->head[0]->name);
    std::vector<Value> path = pkg;
    path.push_back(Value::String(r->head[0]->name));
    std::size_t i = 1;
    // The path takes the leading string parts of the head, and whatever follows makes the set
    // keyed. In package t, a head p.q[x] gives the path [t, p, q], and i stops at 2.
    for (; i < r->head.size() && IsStringScalar(r->head[i]); ++i) path.push_back(r->head[i]->value);
    bool keyed = i < r->head.size();
    SetKeyStart(*r, i);
    if (r->kind == RuleKind::Function && keyed)
      Fail(r->loc, "parse", "function names must be names");
    // This is a reference into sets_, so assigning rs below also registers the new set.
    RuleSet*& rs = sets_[path];
    if (!rs) {
      auto owned = std::make_unique<RuleSet>();
      owned->path = path;
      owned->name = PathName(path);
      owned->kind = r->kind;
      owned->keyed = keyed;
      owned->arity = r->args.size();
      // Read before the push_back, so it equals the position the set is about to take. The vector
      // holds owning pointers, so the raw pointers kept elsewhere stay valid as it grows.
      owned->index = prog_.ruleSets.size();
      rs = owned.get();
      prog_.ruleSets.push_back(std::move(owned));
      DataNode* node = &prog_.root;
      for (const Value& seg : path) {
        node->hasRulesBelow = true;
        auto& child = node->children[seg];
        if (!child) child = std::make_unique<DataNode>();
        node = child.get();
      }
      node->rules = rs;
    } else {
      if (rs->kind != r->kind || rs->keyed != keyed ||
          (r->kind == RuleKind::Function && rs->arity != r->args.size())) {
        Fail(r->loc, "type", "conflicting rules " + rs->name + " found");
      }
    }
    if (r->isDefault) {
      if (rs->defaultRule) Fail(r->loc, "type", "multiple default rules " + rs->name + " found");
      if (keyed || r->kind == RuleKind::MultiValue) {
        Fail(r->loc, "type", "default rules must not have variables in their heads");
      }
      // The default is kept apart and does not count in rules, so buildIndex and checkRuleSet do
      // not see it.
      rs->defaultRule = r;
    } else {
      rs->rules.push_back(r);
    }
    ruleSet_[r.get()] = rs;
  }
}

// Sets constantTrue when the value is the literal true whichever body holds, else branches
// included. A set with nothing but a default has no rules and does not qualify.
void Compiler::checkRuleSet(RuleSet& rs) {
  bool allTrue = rs.kind == RuleKind::Complete && !rs.keyed && !rs.rules.empty();
  for (const RulePtr& r : rs.rules) {
    for (const Rule* e = r.get(); e; e = e->elseRule.get()) {
      if (!(e->value && e->value->kind == TermKind::Scalar && e->value->value.IsTrue()))
        allTrue = false;
    }
  }
  rs.constantTrue = allTrue;
}

}  // namespace tester::rego::compile
