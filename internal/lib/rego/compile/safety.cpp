// Safety and ordering: every variable bound before it is used, bodies reordered so.
#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {

// Works out which variables an expression needs and which it binds, and orders bodies by that.
// analyzeTerm and analyzeExpr fill a Needs: `in` holds slots that must have a value beforehand,
// `out` those the expression can bind. reorderBody repeatedly takes the first expression whose
// needs are met, and reorderNested does the same for bodies inside it, starting from what is bound
// at that point. Slots must be assigned and freeSlots filled before any of this runs.
void Compiler::analyzeTerm(const TermPtr& t, bool pattern, Needs& n) {
  if (!t) return;
  switch (t->kind) {
    case TermKind::Scalar:
      return;
    case TermKind::Var:
      (pattern ? n.out : n.in).insert(t->slot);
      return;
    case TermKind::Ref:
      if (t->root == RefRoot::Local) {
        n.in.insert(t->items[0]->slot);
      } else if (t->root == RefRoot::Term) {
        analyzeTerm(t->items[0], false, n);
      }
      for (std::size_t i = 1; i < t->items.size(); ++i) {
        const TermPtr& p = t->items[i];
        // A variable used as an index can be bound by iterating, so it is not a need: with local
        // xs, the reference xs[i] needs xs and binds i.
        if (p->kind == TermKind::Var) {
          n.out.insert(p->slot);
        } else if (p->kind == TermKind::Array || p->kind == TermKind::Object) {
          analyzeTerm(p, true, n);
        } else {
          analyzeTerm(p, false, n);
        }
      }
      return;
    case TermKind::Array:
      for (auto& i : t->items) analyzeTerm(i, pattern, n);
      return;
    case TermKind::Object:
      for (auto& [k, v] : t->pairs) {
        // Matching looks a key up and does not bind it, so the key is needed even inside a
        // pattern.
        analyzeTerm(k, false, n);
        analyzeTerm(v, pattern, n);
      }
      return;
    case TermKind::Set:
    case TermKind::Template:
      // Members of a set have no position to match against, so they bind nothing.
      for (auto& i : t->items) analyzeTerm(i, false, n);
      return;
    case TermKind::Call: {
      std::size_t arity =
          t->func ? t->func->arity : (t->builtin ? t->builtin->arity : t->items.size());
      // The last argument is an output if there is one more than the arity: count([1], x) has
      // arity 1 and two items, so x is bound. With variadic built-ins an extra argument cannot be
      // told apart, so there is no output.
      bool hasOut = !(t->builtin && t->builtin->variadic) && t->items.size() == arity + 1;
      for (std::size_t i = 0; i < t->items.size(); ++i) {
        analyzeTerm(t->items[i], hasOut && i + 1 == t->items.size(), n);
      }
      return;
    }
    case TermKind::ArrayCompr:
    case TermKind::SetCompr:
    case TermKind::ObjectCompr:
      // Variables local to the comprehension do not matter outside, so only the free ones count as
      // needs.
      for (int f : t->freeSlots) n.in.insert(f);
      return;
  }
}

// Looks at positions that matching can bind. Variables inside calls, references and object keys
// are left out; analyzeTerm accounts for those.
void Compiler::patternVars(const TermPtr& t, std::set<int>& out) {
  if (t->kind == TermKind::Var) out.insert(t->slot);
  if (t->kind == TermKind::Array) {
    for (auto& i : t->items) patternVars(i, out);
  }
  if (t->kind == TermKind::Object) {
    for (auto& [k, v] : t->pairs) patternVars(v, out);
  }
}

// At least one side must be computable so that the other can be matched against it. With x and y
// both unbound, x = y must wait, while x = upper("a") can go ahead, since a call has no pattern
// variables.
bool Compiler::unifiable(const TermPtr& a, const TermPtr& b, const std::set<int>& bound) {
  auto evaluable = [&](const TermPtr& t) {
    std::set<int> pv;
    patternVars(t, pv);
    for (int v : pv) {
      if (!bound.count(v)) return false;
    }
    return true;
  };
  if (evaluable(a) || evaluable(b)) return true;
  if (a->kind == TermKind::Array && b->kind == TermKind::Array &&
      a->items.size() == b->items.size()) {
    // Pairwise; optimistic, the evaluation checks the rest.
    return true;
  }
  if (a->kind == TermKind::Object && b->kind == TermKind::Object) return true;
  return false;
}

Compiler::Needs Compiler::analyzeExpr(const Expr& e) {
  Needs n;
  switch (e.kind) {
    case ExprKind::Term:
      analyzeTerm(e.terms[0], false, n);
      break;
    case ExprKind::Unify:
    case ExprKind::Assign:
      // Either side may be the pattern, so both are analysed as one; whether the direction works
      // out is left to unifiable.
      analyzeTerm(e.terms[0], true, n);
      analyzeTerm(e.terms[1], true, n);
      break;
    case ExprKind::SomeDecl:
      break;
    case ExprKind::SomeIn:
      analyzeTerm(e.terms[2], false, n);
      if (e.terms[0]) analyzeTerm(e.terms[0], true, n);
      analyzeTerm(e.terms[1], true, n);
      break;
    case ExprKind::Every:
      analyzeTerm(e.terms[2], false, n);
      for (int f : e.freeSlots) n.in.insert(f);
      break;
    case ExprKind::And:
    case ExprKind::Or:
      // The operands are separate bodies, and what they bind does not reach the outside, so there
      // are only needs.
      for (int f : e.freeSlots) n.in.insert(f);
      break;
  }
  // The values of `with` are computed before the expression runs, so their variables are needs
  // even when the rest is a pattern.
  for (const With& w : e.withs) analyzeTerm(w.value, false, n);
  // Variables that the expression binds itself (x == xs[x]) are not needed beforehand.
  for (int v : n.out) n.in.erase(v);
  return n;
}

// Takes bound by value, so what a nested body binds does not leak to its caller. Given `not x =
// upper("a")` and then `x = lower("B")`, the first waits because the second binds x; the second is
// placed, and the next round places the negation.
void Compiler::reorderBody(Body& body, std::set<int> bound) {
  Body out;
  std::vector<bool> done(body.size(), false);
  std::size_t left = body.size();
  while (left > 0) {
    bool progress = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (done[i]) continue;
      Expr& e = body[i];
      Needs n = analyzeExpr(e);
      bool ready = true;
      for (int v : n.in) {
        if (!bound.count(v)) ready = false;
      }
      // A negated expression binds nothing: a variable it would bind waits for another
      // expression of the body that binds it (`not x = f(1)` after `x = g(2)`). Only the
      // variables no other expression binds stay local to the negation.
      if (ready && e.negated) {
        for (int v : n.out) {
          if (!bound.count(v) && boundByOther(body, done, i, v)) ready = false;
        }
      }
      if (ready && (e.kind == ExprKind::Unify || e.kind == ExprKind::Assign) &&
          !unifiable(e.terms[0], e.terms[1], bound)) {
        ready = false;
      }
      if (!ready) continue;
      // Nested bodies are ordered before this expression's own bindings are added, so they see
      // just what earlier expressions bound.
      reorderNested(e, bound);
      if (!e.negated) bound.insert(n.out.begin(), n.out.end());
      done[i] = true;
      --left;
      out.push_back(std::move(e));
      progress = true;
      // Starting over from the top keeps the result as close to the written order as the bindings
      // allow.
      break;
    }
    if (!progress) {
      for (std::size_t i = 0; i < body.size(); ++i) {
        if (done[i]) continue;
        Needs n = analyzeExpr(body[i]);
        std::set<int> all = n.in;
        // The outputs are included because x = y with both unbound has no needs, yet x or y is
        // what the message must name.
        all.insert(n.out.begin(), n.out.end());
        for (int v : all) {
          if (!bound.count(v))
            Fail(body[i].loc, "unsafe_var", "var " + displayName(v) + " is unsafe");
        }
        Fail(body[i].loc, "unsafe_var", "expression is unsafe");
      }
    }
  }
  body = std::move(out);
}

bool Compiler::boundByOther(const Body& body, const std::vector<bool>& done, std::size_t self,
                            int slot) {
  for (std::size_t j = 0; j < body.size(); ++j) {
    // Expressions already placed are skipped, as their bindings are in bound by then.
    if (j == self || done[j] || body[j].negated) continue;
    if (analyzeExpr(body[j]).out.count(slot)) return true;
  }
  return false;
}

std::string Compiler::displayName(int slot) const {
  std::string n = slotName(slot);
  return n;
}

void Compiler::reorderNestedTerm(const TermPtr& t, const std::set<int>& bound) {
  if (!t) return;
  switch (t->kind) {
    case TermKind::ArrayCompr:
    case TermKind::SetCompr:
    case TermKind::ObjectCompr: {
      // The body comes first because the key and value may use what it binds. For array and set
      // comprehensions a missing key or value is null, which the calls below accept.
      reorderBody(*t->body, bound);
      std::set<int> b2 = bound;
      for (const Expr& e : *t->body) {
        Needs n = analyzeExpr(e);
        if (!e.negated) b2.insert(n.out.begin(), n.out.end());
      }
      Needs hn;
      analyzeTerm(t->key, false, hn);
      analyzeTerm(t->val, false, hn);
      for (int v : hn.in) {
        if (!b2.count(v) && !bound.count(v))
          Fail(t->loc, "unsafe_var", "var " + displayName(v) + " is unsafe");
      }
      std::set<int> inner = b2;
      reorderNestedTerm(t->key, inner);
      reorderNestedTerm(t->val, inner);
      return;
    }
    default:
      for (auto& i : t->items) reorderNestedTerm(i, bound);
      for (auto& [k, v] : t->pairs) {
        reorderNestedTerm(k, bound);
        reorderNestedTerm(v, bound);
      }
  }
}

void Compiler::reorderNested(Expr& e, const std::set<int>& bound) {
  for (auto& t : e.terms) reorderNestedTerm(t, bound);
  for (With& w : e.withs) reorderNestedTerm(w.value, bound);
  if (e.kind == ExprKind::Every) {
    std::set<int> b2 = bound;
    // The key of `every` is optional. Key and value are bound afresh for each member, so they
    // count as bound in the body but not after it.
    if (e.terms[0]) b2.insert(e.terms[0]->slot);
    b2.insert(e.terms[1]->slot);
    reorderBody(*e.body, b2);
  }
  // Every operand starts from the same outer bindings, so one cannot rely on a variable bound by
  // another.
  for (BodyPtr& op : e.operands) reorderBody(*op, bound);
}

}  // namespace tester::rego::compile
