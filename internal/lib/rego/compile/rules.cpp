// Rules and the query compiled: heads, arguments, bodies, and the annotations a rule can ask for.
#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {

Value Compiler::ruleAnnotations() const {
  if (rule_ && rule_->annotations.defined()) return rule_->annotations;
  return Value::EmptyObject();
}

Value Compiler::annotationChain() const {
  ValueList chain;
  if (!rule_ || !mod_) return Value::EmptyArray();
  auto entry = [](ValueList path, const Value& notes) {
    MemberList m;
    m.emplace_back(Value::String("path"), Value::Array(std::move(path)));
    if (notes.defined()) m.emplace_back(Value::String("annotations"), notes);
    return Value::Object(std::move(m));
  };
  ValueList pkg{Value::String("data")};
  for (const Value& v : pkgPaths_.at(mod_)) pkg.push_back(v);
  ValueList path = pkg;
  for (const TermPtr& h : rule_->head) {
    if (h->kind == TermKind::Var) path.push_back(Value::String(h->name));
    if (h->kind == TermKind::Scalar && h->value.IsString()) path.push_back(h->value);
  }
  chain.push_back(entry(std::move(path), rule_->annotations));
  if (mod_->annotations.defined()) chain.push_back(entry(std::move(pkg), mod_->annotations));
  return Value::Array(std::move(chain));
}

void Compiler::compileRule(Rule& r) {
  rule_ = &r;
  std::vector<std::string> names;
  slotNames_ = &r.slotNames;
  slotDepth_.clear();
  for (Rule* e = &r; e; e = e->elseRule.get()) {
    Scope s;
    for (auto& a : r.args) declareArgs(a, s);
    for (auto& a : r.args) resolveTerm(a, s);
    // Head variables are locals bound by the body.
    Body headBody;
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
    for (auto& a : r.args) {
      Needs n;
      analyzeTerm(a, true, n);
      bound.insert(n.out.begin(), n.out.end());
      bound.insert(n.in.begin(), n.in.end());
    }
    reorderBody(e->body, bound);
    for (const Expr& x : e->body) {
      Needs n = analyzeExpr(x);
      if (!x.negated) bound.insert(n.out.begin(), n.out.end());
    }
    std::vector<TermPtr> heads;
    for (std::size_t i = 1; i < e->head.size(); ++i) heads.push_back(e->head[i]);
    if (e->value) heads.push_back(e->value);
    if (e->member) heads.push_back(e->member);
    for (const TermPtr& h : heads) {
      Needs n;
      analyzeTerm(h, false, n);
      for (int v : n.in) {
        if (!bound.count(v)) Fail(h->loc, "unsafe_var", "var " + displayName(v) + " is unsafe");
      }
      reorderNestedTerm(h, bound);
    }
  }
  r.slots = static_cast<int>(r.slotNames.size());
  for (Rule* e = r.elseRule.get(); e; e = e->elseRule.get()) e->slots = r.slots;
  slotNames_ = nullptr;
  rule_ = nullptr;
}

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
  reorderBody(q.body, {});
  q.slots = static_cast<int>(names.size());
  for (auto& [name, slot] : s.vars) q.vars.emplace_back(name, slot);
  // Variables declared by `some`, `:=` and unification at the top of the query.
  slotNames_ = nullptr;
}

}  // namespace tester::rego::compile
