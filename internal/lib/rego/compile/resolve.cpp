// Name resolution of terms and expressions: variables to slots, global names to
// references, constant collections folded.
#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {

void Compiler::resolveTerm(TermPtr& t, Scope& s) {
  switch (t->kind) {
    case TermKind::Scalar:
      t->ground = true;
      return;
    case TermKind::Var:
      resolveVar(t, s);
      return;
    case TermKind::Ref:
      resolveRef(t, s);
      return;
    case TermKind::Array:
    case TermKind::Set:
      resolveArrayOrSet(t, s);
      return;
    case TermKind::Object:
      resolveObject(t, s);
      return;
    case TermKind::ArrayCompr:
    case TermKind::SetCompr:
    case TermKind::ObjectCompr:
      resolveComprehension(t, s);
      return;
    case TermKind::Call:
      resolveCallTerm(t, s);
      return;
    case TermKind::Template:
      for (auto& i : t->items) resolveTerm(i, s);
      return;
  }
}

void Compiler::resolveVar(TermPtr& t, Scope& s) {
  if (t->slot >= 0) return;
  if (t->name == "_") {
    t->slot = newSlot("_", s);
    return;
  }
  int slot = s.lookup(t->name);
  if (slot >= 0) {
    t->slot = slot;
    seen_.insert(slot);
    return;
  }
  auto ref = globalRef(t->name, t->loc);
  if (!ref.empty()) {
    auto r = std::make_shared<Term>();
    r->kind = TermKind::Ref;
    r->loc = t->loc;
    r->items = std::move(ref);
    t = r;
    resolveTerm(t, s);
    return;
  }
  t->slot = declare(t->name, s);
}

void Compiler::resolveRef(TermPtr& t, Scope& s) {
  TermPtr& head = t->items[0];
  if (t->root != RefRoot::Unresolved) return;
  if (head->kind == TermKind::Var && head->slot < 0 && head->name != "_" &&
      s.lookup(head->name) < 0) {
    auto ref = globalRef(head->name, head->loc);
    if (!ref.empty()) {
      const RefRoot root = ref[0]->name == "input" ? RefRoot::Input : RefRoot::Data;
      spliceRefHead(t, std::move(ref), root);
      for (std::size_t i = 1; i < t->items.size(); ++i) resolveTerm(t->items[i], s);
      finishRootedRef(*t);
      return;
    }
  }
  if (head->kind != TermKind::Var) {
    resolveTerm(head, s);
    t->root = RefRoot::Term;
  } else {
    resolveTerm(head, s);
    if (head->kind != TermKind::Var) {
      // The head became a reference itself: splice it.
      TermPtr inner = head;
      spliceRefHead(t, inner->items, inner->root);
      for (std::size_t i = inner->items.size(); i < t->items.size(); ++i)
        resolveTerm(t->items[i], s);
      finishRootedRef(*t);
      return;
    }
    t->root = RefRoot::Local;
  }
  for (std::size_t i = 1; i < t->items.size(); ++i) resolveTerm(t->items[i], s);
}

void Compiler::spliceRefHead(TermPtr& t, std::vector<TermPtr> head, RefRoot root) {
  for (std::size_t i = 1; i < t->items.size(); ++i) head.push_back(t->items[i]);
  t = std::make_shared<Term>(*t);
  t->items = std::move(head);
  t->root = root;
}

void Compiler::finishRootedRef(Term& t) {
  std::size_t g = 0;
  while (g + 1 < t.items.size() && IsStringScalar(t.items[g + 1])) ++g;
  t.groundPrefix = g;
  if (t.root == RefRoot::Data) bindDataNode(t);
}

void Compiler::resolveArrayOrSet(TermPtr& t, Scope& s) {
  bool ground = true;
  for (auto& i : t->items) {
    resolveTerm(i, s);
    ground = ground && i->kind == TermKind::Scalar;
  }
  if (!ground) return;
  ValueList vals;
  for (auto& i : t->items) vals.push_back(i->value);
  auto c = std::make_shared<Term>();
  c->loc = t->loc;
  c->value =
      t->kind == TermKind::Array ? Value::Array(std::move(vals)) : Value::Set(std::move(vals));
  c->ground = true;
  t = c;
}

void Compiler::resolveObject(TermPtr& t, Scope& s) {
  bool ground = true;
  for (auto& [k, v] : t->pairs) {
    resolveTerm(k, s);
    resolveTerm(v, s);
    ground = ground && k->kind == TermKind::Scalar && v->kind == TermKind::Scalar;
  }
  if (!ground) return;
  MemberList m;
  for (auto& [k, v] : t->pairs) m.emplace_back(k->value, v->value);
  // Duplicate constant keys with different values are a conflict at evaluation.
  std::set<Value> seen;
  bool dup = false;
  for (auto& [k, v] : m) dup = dup || !seen.insert(k).second;
  if (dup) return;
  auto c = std::make_shared<Term>();
  c->loc = t->loc;
  c->value = Value::Object(std::move(m));
  c->ground = true;
  t = c;
}

void Compiler::resolveComprehension(TermPtr& t, Scope& s) {
  Scope child;
  child.parent = &s;
  child.depth = s.depth + 1;
  std::size_t first = slotNames_->size();
  prepass(*t->body, child);
  // Head variables that the body does not mention are locals of the comprehension too.
  resolveBody(*t->body, child);
  resolveTerm(t->key, child);
  if (t->val) resolveTerm(t->val, child);
  t->freeSlots = freeSlotsOf(t, child.depth, first);
}

void Compiler::resolveCallTerm(TermPtr& t, Scope& s) {
  if (t->items.empty() && (t->name == "rego.metadata.rule" || t->name == "rego.metadata.chain") &&
      s.lookup("rego") < 0) {
    // The annotations are known here: the call becomes a constant.
    auto c = std::make_shared<Term>();
    c->loc = t->loc;
    c->value = t->name == "rego.metadata.rule" ? ruleAnnotations() : annotationChain();
    c->ground = true;
    t = c;
    return;
  }
  for (auto& i : t->items) resolveTerm(i, s);
  resolveCall(*t, s);
}

void Compiler::bindDataNode(Term& t) {
  const DataNode* node = &prog_.root;
  std::size_t depth = 0;
  while (depth < t.groundPrefix && !node->rules) {
    auto it = node->children.find(t.items[depth + 1]->value);
    if (it == node->children.end()) break;
    node = it->second.get();
    ++depth;
  }
  t.dataNode = node;
  t.dataDepth = depth;
}

void Compiler::resolveExpr(Expr& e, Scope& s) {
  switch (e.kind) {
    case ExprKind::Term:
    case ExprKind::Unify:
      for (auto& t : e.terms) resolveTerm(t, s);
      break;
    case ExprKind::Assign:
      resolveTerm(e.terms[1], s);
      declarePattern(e.terms[0], s);
      resolveTerm(e.terms[0], s);
      break;
    case ExprKind::SomeDecl:
      for (auto& t : e.terms) t->slot = declareSeen(t->name, s);
      break;
    case ExprKind::SomeIn:
      resolveTerm(e.terms[2], s);
      declarePattern(e.terms[0], s);
      declarePattern(e.terms[1], s);
      if (e.terms[0]) resolveTerm(e.terms[0], s);
      resolveTerm(e.terms[1], s);
      break;
    case ExprKind::Every: {
      resolveTerm(e.terms[2], s);
      Scope child;
      child.parent = &s;
      child.depth = s.depth + 1;
      if (e.terms[0]) e.terms[0]->slot = declareSeen(e.terms[0]->name, child);
      e.terms[1]->slot = declareSeen(e.terms[1]->name, child);
      prepass(*e.body, child);
      resolveBody(*e.body, child);
      std::set<int> used;
      collectBodySlots(*e.body, used);
      for (int slot : used) {
        if (slotDepth_[static_cast<std::size_t>(slot)] < child.depth) e.freeSlots.push_back(slot);
      }
      break;
    }
    case ExprKind::And:
    case ExprKind::Or: {
      // Each operand is a body with locals of its own.
      std::set<int> used;
      for (BodyPtr& op : e.operands) {
        Scope child;
        child.parent = &s;
        child.depth = s.depth + 1;
        prepass(*op, child);
        resolveBody(*op, child);
        collectBodySlots(*op, used);
      }
      for (int slot : used) {
        if (slotDepth_[static_cast<std::size_t>(slot)] <= s.depth) e.freeSlots.push_back(slot);
      }
      break;
    }
  }
  for (With& w : e.withs) resolveWith(w, s);
}

}  // namespace tester::rego::compile
