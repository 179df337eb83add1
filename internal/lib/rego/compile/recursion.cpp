// Recursion rejected, and rule sets that depend on the input, the clock or randomness marked
// dynamic.
#include <optional>

#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {

void Compiler::depsOfTerm(const TermPtr& t, std::set<const RuleSet*>& out) {
  if (!t) return;
  if (t->kind == TermKind::Ref && t->root == RefRoot::Data) {
    const DataNode* node = &prog_.root;
    std::size_t i = 1;
    bool dynamic = false;
    for (; i < t->items.size() && node && !node->rules; ++i) {
      const TermPtr& p = t->items[i];
      if (p->kind != TermKind::Scalar) {
        dynamic = true;
        break;
      }
      auto it = node->children.find(p->value);
      node = it == node->children.end() ? nullptr : it->second.get();
    }
    // A dynamic reference is checked for cycles while it is evaluated.
    if (node && !dynamic) collectNodeRules(node, out);
  }
  if (t->kind == TermKind::Call && t->func) out.insert(t->func);
  for (auto& i : t->items) depsOfTerm(i, out);
  for (auto& [k, v] : t->pairs) {
    depsOfTerm(k, out);
    depsOfTerm(v, out);
  }
  depsOfTerm(t->key, out);
  depsOfTerm(t->val, out);
  if (t->body) depsOfBody(*t->body, out);
}

void Compiler::collectNodeRules(const DataNode* node, std::set<const RuleSet*>& out) {
  if (node->rules) out.insert(node->rules);
  for (auto& [k, c] : node->children) collectNodeRules(c.get(), out);
}

void Compiler::depsOfBody(const Body& b, std::set<const RuleSet*>& out) {
  for (const Expr& e : b) {
    for (auto& t : e.terms) depsOfTerm(t, out);
    if (e.body) depsOfBody(*e.body, out);
    for (const BodyPtr& op : e.operands) depsOfBody(*op, out);
    for (const With& w : e.withs) depsOfTerm(w.value, out);
  }
}

void Compiler::checkRecursion() {
  std::map<const RuleSet*, std::set<const RuleSet*>> deps;
  for (auto& rs : prog_.ruleSets) {
    auto& d = deps[rs.get()];
    auto addRule = [&](const RulePtr& r) {
      for (const Rule* e = r.get(); e; e = e->elseRule.get()) {
        depsOfBody(e->body, d);
        for (auto& h : e->head) depsOfTerm(h, d);
        depsOfTerm(e->value, d);
        depsOfTerm(e->member, d);
      }
    };
    for (auto& r : rs->rules) addRule(r);
    if (rs->defaultRule) addRule(rs->defaultRule);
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
  // Which rule sets depend on the input (directly or through others), the clock or
  // randomness, and the constant input paths each one reads itself (none when it reads more).
  std::map<const RuleSet*, std::optional<std::vector<const Term*>>> inputRefs;
  for (auto& rs : prog_.ruleSets) {
    std::vector<const Term*> refs;
    const bool bounded = inputRefsOfRuleSet(*rs, refs);
    rs->dynamic = !bounded || !refs.empty();
    inputRefs.emplace(rs.get(), bounded ? std::optional(std::move(refs)) : std::nullopt);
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

bool Compiler::impure(const Builtin* b) {
  if (!b) return false;
  const std::string& n = b->name;
  // io.jwt.decode_verify checks a token's times against the clock.
  return n == "time.now_ns" || n == "io.jwt.decode_verify" || n == "print" ||
         n.starts_with("rand.") || n.starts_with("uuid.") || n.starts_with("http.") ||
         n == "opa.runtime" || n == "trace" || n == "test.sleep" || n == "net.lookup_ip_addr";
}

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
