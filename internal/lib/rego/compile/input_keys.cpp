// What a rule set reads of the input: whether it is dynamic (RuleSet::dynamic), and which
// depend, between evaluations, on nothing but the input at a few constant paths
// (RuleSet::inputKeys).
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

bool Compiler::inputRefsOfRuleSet(const RuleSet& rs, std::vector<const Term*>& refs) {
  auto scan = [&](const RulePtr& r) {
    for (const Rule* e = r.get(); e; e = e->elseRule.get()) {
      if (!inputRefsOfBody(e->body, refs)) return false;
      for (const TermPtr& h : e->head) {
        if (!inputRefsOfTerm(h, refs)) return false;
      }
      if (!inputRefsOfTerm(e->value, refs) || !inputRefsOfTerm(e->member, refs)) return false;
      for (const TermPtr& a : e->args) {
        if (!inputRefsOfTerm(a, refs)) return false;
      }
    }
    return true;
  };
  for (const RulePtr& r : rs.rules) {
    if (!scan(r)) return false;
  }
  return !rs.defaultRule || scan(rs.defaultRule);
}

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

void Compiler::markInputKeys(
    const std::map<const RuleSet*, std::set<const RuleSet*>>& deps,
    const std::map<const RuleSet*, std::optional<std::vector<const Term*>>>& inputRefs) {
  // The input references of each rule set with those of everything it depends on, or
  // nullopt for one that depends on more than the input at constant paths. Recursion has
  // been rejected, so the walk ends.
  using Refs = std::optional<std::vector<const Term*>>;
  std::map<const RuleSet*, Refs> done;
  std::function<const Refs&(const RuleSet*)> refsOf = [&](const RuleSet* rs) -> const Refs& {
    if (auto it = done.find(rs); it != done.end()) return it->second;
    // A rule set that is not dynamic is evaluated once, while preparing, and so are the
    // ones it depends on.
    Refs result = rs->dynamic ? inputRefs.at(rs) : Refs(std::in_place);
    if (auto it = deps.find(rs); rs->dynamic && result && it != deps.end()) {
      for (const RuleSet* d : it->second) {
        const Refs& sub = refsOf(d);
        if (!sub) {
          result.reset();
          break;
        }
        for (const Term* ref : *sub) AddRef(ref, *result);
      }
    }
    return done.emplace(rs, std::move(result)).first->second;
  };
  for (auto& rs : prog_.ruleSets) {
    const Refs& refs = refsOf(rs.get());
    if (rs->dynamic && rs->kind != RuleKind::Function && refs && !refs->empty() &&
        refs->size() <= RuleSet::kMaxInputKeys) {
      rs->inputKeys = *refs;
    }
  }
}

}  // namespace tester::rego::compile
