// Recursion rejected, and rule sets that depend on the input, the clock or randomness marked
// dynamic.
#include <optional>

#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {

Compiler::Reads Compiler::readsOfRuleSet(const RuleSet& rs) {
  Reads r;
  auto scan = [&](const RulePtr& rule) {
    for (const Rule* e = rule.get(); e; e = e->elseRule.get()) {
      readsOfBody(e->body, r);
      for (const TermPtr& h : e->head) readsOfTerm(h, r);
      readsOfTerm(e->value, r);
      readsOfTerm(e->member, r);
      for (const TermPtr& a : e->args) readsOfTerm(a, r, false);
    }
  };
  for (const RulePtr& rule : rs.rules) scan(rule);
  if (rs.defaultRule) scan(rs.defaultRule);
  return r;
}

void Compiler::readsOfTerm(const TermPtr& t, Reads& r, bool withDeps) {
  if (!t) return;
  if (t->kind == TermKind::Ref && t->root == RefRoot::Input) {
    // The whole input, or a path through a variable or a computed key: anything below.
    bool constant = t->items.size() >= 2;
    for (std::size_t i = 1; constant && i < t->items.size(); ++i) {
      constant = t->items[i]->kind == TermKind::Scalar;
    }
    if (constant) {
      AddInputRef(t.get(), r.inputRefs);
    } else {
      r.bounded = false;
    }
  }
  if (t->kind == TermKind::Ref && t->root == RefRoot::Data) {
    if (dataRefThroughVariable(*t)) r.bounded = false;
    const DataNode* node = &prog_.root;
    bool throughVariable = false;
    for (std::size_t i = 1; i < t->items.size() && node && !node->rules; ++i) {
      const TermPtr& p = t->items[i];
      if (p->kind != TermKind::Scalar) {
        throughVariable = true;
        break;
      }
      auto it = node->children.find(p->value);
      node = it == node->children.end() ? nullptr : it->second.get();
    }
    // A reference through a variable is checked for cycles while it is evaluated.
    if (withDeps && node && !throughVariable) collectNodeRules(node, r.deps);
  }
  if (t->kind == TermKind::Call) {
    if (withDeps && t->func) r.deps.insert(t->func);
    if (impure(t->builtin)) r.bounded = false;
  }
  for (const TermPtr& i : t->items) readsOfTerm(i, r, withDeps);
  for (const auto& [k, v] : t->pairs) {
    readsOfTerm(k, r, withDeps);
    readsOfTerm(v, r, withDeps);
  }
  readsOfTerm(t->key, r, withDeps);
  readsOfTerm(t->val, r, withDeps);
  if (t->body) readsOfBody(*t->body, r);
}

void Compiler::collectNodeRules(const DataNode* node, std::set<const RuleSet*>& out) {
  if (node->rules) out.insert(node->rules);
  for (auto& [k, c] : node->children) collectNodeRules(c.get(), out);
}

void Compiler::readsOfBody(const Body& b, Reads& r) {
  for (const Expr& e : b) {
    if (!e.withs.empty()) r.bounded = false;
    for (const TermPtr& t : e.terms) readsOfTerm(t, r);
    if (e.body) readsOfBody(*e.body, r);
    for (const BodyPtr& op : e.operands) readsOfBody(*op, r);
    for (const With& w : e.withs) readsOfTerm(w.value, r);
  }
}

void Compiler::checkRecursion() {
  std::map<const RuleSet*, std::set<const RuleSet*>> deps;
  // Which rule sets depend on the input (directly or through others), the clock or
  // randomness, and the constant input paths each one reads itself (none when it reads more).
  std::map<const RuleSet*, std::optional<std::vector<const Term*>>> inputRefs;
  for (auto& rs : prog_.ruleSets) {
    Reads reads = readsOfRuleSet(*rs);
    rs->dynamic = !reads.bounded || !reads.inputRefs.empty();
    inputRefs.emplace(rs.get(),
                      reads.bounded ? std::optional(std::move(reads.inputRefs)) : std::nullopt);
    deps[rs.get()] = std::move(reads.deps);
  }
  std::map<const RuleSet*, int> state;
  std::vector<const RuleSet*> stack;
  std::function<void(const RuleSet*)> visit = [&](const RuleSet* rs) {
    state[rs] = 1;
    stack.push_back(rs);
    for (const RuleSet* d : deps[rs]) {
      if (state[d] == 1) {
        std::string cycle;
        bool on = false;
        for (const RuleSet* x : stack) {
          if (x == d) on = true;
          if (on) cycle += x->name + " -> ";
        }
        cycle += d->name;
        const RuleSet* r0 = d;
        Loc loc = r0->rules.empty() ? Loc{} : r0->rules[0]->loc;
        Fail(loc, "recursion", "rule " + d->name + " is recursive: " + cycle);
      }
      if (state[d] == 0) visit(d);
    }
    stack.pop_back();
    state[rs] = 2;
  };
  for (auto& rs : prog_.ruleSets) {
    if (state[rs.get()] == 0) visit(rs.get());
  }
  bool changed = true;
  while (changed) {
    changed = false;
    for (auto& rs : prog_.ruleSets) {
      if (rs->dynamic) continue;
      for (const RuleSet* d : deps[rs.get()]) {
        if (d->dynamic) {
          rs->dynamic = true;
          changed = true;
          break;
        }
      }
    }
  }
  markInputKeys(deps, inputRefs);
}

bool Compiler::impure(const Builtin* b) { return b != nullptr && !b->deterministic; }

bool Compiler::dataRefThroughVariable(const Term& t) const {
  const DataNode* node = &prog_.root;
  for (std::size_t i = 1; i < t.items.size() && node && !node->rules; ++i) {
    const TermPtr& p = t.items[i];
    if (p->kind != TermKind::Scalar) return true;
    auto it = node->children.find(p->value);
    node = it == node->children.end() ? nullptr : it->second.get();
  }
  return false;
}

}  // namespace tester::rego::compile
