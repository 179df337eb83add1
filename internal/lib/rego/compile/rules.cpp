// Rules and the query compiled: heads, arguments, bodies, and the annotations a rule can ask for.
#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {

namespace {

// Compiles single rules and the query, and answers requests for the annotations of the rule being
// compiled. For a rule and each of its else branches, names are first turned into slots, then the
// body is ordered so that variables are bound before use, and finally the head is checked against
// what the body binds. rule_ and slotNames_ carry the current rule and its slot list through these
// steps and are cleared afterwards, so the annotation methods give empty results outside a rule.
bool HasScope(const Value& notes, const char* scope) {
  const Value* s = notes.IsObject() ? notes.Find("scope") : nullptr;
  return s && s->IsString() && s->AsString() == scope;
}

}  // namespace

Value Compiler::ruleAnnotations() const {
  if (rule_ && HasScope(rule_->annotations, "rule")) return rule_->annotations;
  return Value::EmptyObject();
}

// The order runs from the inside out: the rule, its document, its package, then the subpackages
// scopes. The rule's entry is present even without annotations and then holds just the path. mod_
// must have gone through addModule, as its package path is looked up here.
Value Compiler::annotationChain() const {
  if (!rule_ || !mod_) return Value::EmptyArray();
  // Paths are below `data`, as the language gives them: the rule's path up to its first
  // variable, then the packages outward.
  auto entry = [](const std::vector<Value>& path, const Value& notes) {
    MemberList m;
    m.emplace_back(Value::String("path"), Value::Array(ValueList(path.begin(), path.end())));
    if (notes.defined()) m.emplace_back(Value::String("annotations"), notes);
    return Value::Object(std::move(m));
  };
  const std::vector<Value>& pkg = pkgPaths_.at(mod_);
  std::vector<Value> path = pkg;
  path.push_back(Value::String(rule_->head[0]->name));
  for (std::size_t i = 1; i < rule_->head.size() && IsStringScalar(rule_->head[i]); ++i)
    path.push_back(rule_->head[i]->value);
  ValueList chain;
  chain.push_back(entry(path, HasScope(rule_->annotations, "rule") ? rule_->annotations : Value()));
  // `document` scope: declared on any rule of the same rule set, in any module.
  if (auto it = ruleSet_.find(rule_); it != ruleSet_.end()) {
    for (const RulePtr& r : it->second->rules) {
      if (HasScope(r->annotations, "document")) {
        chain.push_back(entry(path, r->annotations));
        break;
      }
    }
  }
  // A package's annotations may stand in any of its modules; the first module by file name
  // that has them gives them.
  auto packageNotes = [&](const std::vector<Value>& at, const char* scope) {
    const Module* best = nullptr;
    for (const auto& [m, p] : pkgPaths_) {
      if (p != at || !HasScope(m->annotations, scope)) continue;
      // pkgPaths_ is keyed by module address, which says nothing about file order, so the names
      // are compared explicitly.
      if (!best || (m->file && best->file && *m->file < *best->file)) best = m;
    }
    return best ? best->annotations : Value();
  };
  if (Value notes = packageNotes(pkg, "package"); notes.defined())
    chain.push_back(entry(pkg, notes));
  // Starts at the package itself and ends at the empty path: for [a, b], n takes the values 2, 1
  // and 0. Testing before the decrement keeps the unsigned counter from wrapping inside the loop.
  for (std::size_t n = pkg.size() + 1; n-- > 0;) {
    std::vector<Value> at(pkg.begin(), pkg.begin() + static_cast<std::ptrdiff_t>(n));
    if (Value notes = packageNotes(at, "subpackages"); notes.defined())
      chain.push_back(entry(at, notes));
  }
  return Value::Array(std::move(chain));
}

void Compiler::compileRule(Rule& r) {
  rule_ = &r;
  std::vector<std::string> names;
  slotNames_ = &r.slotNames;
  slotDepth_.clear();
  for (Rule* e = &r; e; e = e->elseRule.get()) {
    Scope s;
    // The arguments belong to the first rule and serve the whole else chain. Every branch has a
    // fresh scope, so they are declared again, but they keep the slots from the first round.
    for (auto& a : r.args) declareArgs(a, s);
    for (auto& a : r.args) resolveTerm(a, s);
    // Head variables are locals bound by the body.
    Body headBody;
    // Head terms are wrapped as expressions so that prepass can treat them like a body. The
    // wrappers share the term pointers, so the real head terms are the ones processed.
    auto addHead = [&](const TermPtr& t) {
      if (!t) return;
      Expr x;
      x.kind = ExprKind::Term;
      x.terms = {t};
      headBody.push_back(x);
    };
    for (std::size_t i = 1; i < e->head.size(); ++i) addHead(e->head[i]);
    addHead(e->value);
    addHead(e->member);
    prepass(e->body, s);
    prepass(headBody, s);
    resolveBody(e->body, s);
    for (std::size_t i = 1; i < e->head.size(); ++i) resolveTerm(e->head[i], s);
    if (e->value) resolveTerm(e->value, s);
    if (e->member) resolveTerm(e->member, s);
    std::set<int> bound;
    // The caller supplies the arguments, so their variables count as bound before the body starts.
    for (auto& a : r.args) {
      Needs n;
      analyzeTerm(a, true, n);
      bound.insert(n.out.begin(), n.out.end());
      bound.insert(n.in.begin(), n.in.end());
    }
    reorderBody(e->body, bound);
    for (const Expr& x : e->body) {
      Needs n = analyzeExpr(x);
      // A negated expression binds nothing for the head, so its variables are left out.
      if (!x.negated) bound.insert(n.out.begin(), n.out.end());
    }
    std::vector<TermPtr> heads;
    for (std::size_t i = 1; i < e->head.size(); ++i) heads.push_back(e->head[i]);
    if (e->value) heads.push_back(e->value);
    if (e->member) heads.push_back(e->member);
    for (const TermPtr& h : heads) {
      Needs n;
      analyzeTerm(h, false, n);
      // In f(a) := y if y = a + 1, bound holds a from the arguments and y from the body, so the
      // head passes. Without the body's binding, y would be reported here.
      for (int v : n.in) {
        if (!bound.count(v)) Fail(h->loc, "unsafe_var", "var " + displayName(v) + " is unsafe");
      }
      // Comprehensions in the head have bodies of their own, which need ordering too.
      reorderNestedTerm(h, bound);
    }
  }
  // The branches number their variables in one shared list, so the total is known only after the
  // last one, and all of them get it.
  r.slots = static_cast<int>(r.slotNames.size());
  for (Rule* e = r.elseRule.get(); e; e = e->elseRule.get()) e->slots = r.slots;
  slotNames_ = nullptr;
  rule_ = nullptr;
}

// An argument that already has a slot was declared for an earlier branch, and just its name is
// entered again. Wildcards stay out of the scope, so no name leads to them. Object keys are not
// declared, as a pattern binds the values alone.
void Compiler::declareArgs(const TermPtr& a, Scope& s) {
  switch (a->kind) {
    case TermKind::Var:
      if (a->slot >= 0) {
        if (a->name != "_") s.vars[a->name] = a->slot;
      } else {
        a->slot = declareSeen(a->name, s);
      }
      return;
    case TermKind::Array:
      for (auto& i : a->items) declareArgs(i, s);
      return;
    case TermKind::Object:
      for (auto& [k, v] : a->pairs) declareArgs(v, s);
      return;
    default:
      return;
  }
}

void Compiler::compileQuery() {
  std::vector<std::string> names;
  CompiledQuery& q = prog_.query;
  slotNames_ = &names;
  slotDepth_.clear();
  Scope s;
  prepass(q.body, s);
  resolveBody(q.body, s);
  // A query has no arguments, so ordering starts with nothing bound.
  reorderBody(q.body, {});
  q.slots = static_cast<int>(names.size());
  // The variables left in the outermost scope are passed on with their slots, so results can be
  // given by name.
  for (auto& [name, slot] : s.vars) q.vars.emplace_back(name, slot);
  // Variables declared by `some`, `:=` and unification at the top of the query.
  slotNames_ = nullptr;
}

}  // namespace tester::rego::compile
