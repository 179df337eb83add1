// Which rule sets depend, between evaluations, on nothing but the input at a few constant
// paths (RuleSet::inputKeys).
#include <functional>
#include <optional>

#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {
namespace {

bool SamePath(const Term& a, const Term& b) {
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 1; i < a.items.size(); ++i) {
    if (!(a.items[i]->value == b.items[i]->value)) return false;
  }
  return true;
}

void AddRef(const Term* ref, std::vector<const Term*>& refs) {
  for (const Term* r : refs) {
    if (SamePath(*r, *ref)) return;
  }
  refs.push_back(ref);
}

}  // namespace

bool Compiler::inputRefsOfTerm(const TermPtr& t, std::vector<const Term*>& refs) {
  if (!t) return true;
  if (t->kind == TermKind::Ref && t->root == RefRoot::Input) {
    // The whole input, or a path through a variable or a computed key: anything below.
    if (t->items.size() < 2) return false;
    for (std::size_t i = 1; i < t->items.size(); ++i) {
      if (t->items[i]->kind != TermKind::Scalar) return false;
    }
    AddRef(t.get(), refs);
    return true;
  }
  // The rest of what makes a term dynamic: references into data through variables and
  // impure built-ins.
  if (t->kind == TermKind::Ref && t->root == RefRoot::Data && dataRefThroughVariable(*t)) {
    return false;
  }
  if (t->kind == TermKind::Call && impure(t->builtin)) return false;
  for (const TermPtr& i : t->items) {
    if (!inputRefsOfTerm(i, refs)) return false;
  }
  for (const auto& [k, v] : t->pairs) {
    if (!inputRefsOfTerm(k, refs) || !inputRefsOfTerm(v, refs)) return false;
  }
  if (!inputRefsOfTerm(t->key, refs) || !inputRefsOfTerm(t->val, refs)) return false;
  return !t->body || inputRefsOfBody(*t->body, refs);
}

bool Compiler::inputRefsOfBody(const Body& b, std::vector<const Term*>& refs) {
  for (const Expr& e : b) {
    if (!e.withs.empty()) return false;
    for (const TermPtr& t : e.terms) {
      if (!inputRefsOfTerm(t, refs)) return false;
    }
    if (e.body && !inputRefsOfBody(*e.body, refs)) return false;
    for (const BodyPtr& op : e.operands) {
      if (!inputRefsOfBody(*op, refs)) return false;
    }
  }
  return true;
}

void Compiler::markInputKeys(const std::map<const RuleSet*, std::set<const RuleSet*>>& deps) {
  // The input references of each rule set with those of everything it depends on, or
  // nullopt for one that depends on more than the input at constant paths. Recursion has
  // been rejected, so the walk ends.
  std::map<const RuleSet*, std::optional<std::vector<const Term*>>> done;
  std::function<const std::optional<std::vector<const Term*>>&(const RuleSet*)> refsOf =
      [&](const RuleSet* rs) -> const std::optional<std::vector<const Term*>>& {
    if (auto it = done.find(rs); it != done.end()) return it->second;
    std::optional<std::vector<const Term*>> result;
    if (!rs->dynamic) {
      result.emplace();  // evaluated once, while preparing
    } else {
      std::vector<const Term*> refs;
      bool bounded = true;
      auto scan = [&](const RulePtr& r) {
        for (const Rule* e = r.get(); e && bounded; e = e->elseRule.get()) {
          bounded = inputRefsOfBody(e->body, refs);
          for (const TermPtr& h : e->head) bounded = bounded && inputRefsOfTerm(h, refs);
          bounded = bounded && inputRefsOfTerm(e->value, refs) && inputRefsOfTerm(e->member, refs);
          for (const TermPtr& a : e->args) bounded = bounded && inputRefsOfTerm(a, refs);
        }
      };
      for (const RulePtr& r : rs->rules) scan(r);
      if (rs->defaultRule) scan(rs->defaultRule);
      if (auto it = deps.find(rs); bounded && it != deps.end()) {
        for (const RuleSet* d : it->second) {
          const auto& sub = refsOf(d);
          if (!sub) {
            bounded = false;
            break;
          }
          for (const Term* ref : *sub) AddRef(ref, refs);
        }
      }
      if (bounded) result = std::move(refs);
    }
    return done.emplace(rs, std::move(result)).first->second;
  };
  for (auto& rs : prog_.ruleSets) {
    const auto& refs = refsOf(rs.get());
    if (rs->dynamic && rs->kind != RuleKind::Function && refs && !refs->empty() &&
        refs->size() <= RuleSet::kMaxInputKeys) {
      rs->inputKeys = *refs;
    }
  }
}

}  // namespace tester::rego::compile
