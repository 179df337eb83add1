// Bodies and expressions: literals in order, negation, some/every, and/or.
#include "internal/lib/rego/eval/evaluator.h"

namespace tester::rego::eval {

// Solves one expression and calls k for its solutions; false stops the whole search, while true
// lets the caller try other alternatives, also when nothing matched. Negation, every and and/or
// need only know whether a solution exists, so they run a probe that sets a flag and returns
// false. An error returns false too, which is why err_ is read before the flag.
bool Evaluator::evalExprNoWith(const Expr& e, K k) {
  if (e.negated) {
    bool found = false;
    evalExprInner(e, [&]() {
      found = true;
      return false;
    });
    if (err_) return false;
    if (found) return true;
    return k();
  }
  return evalExprInner(e, k);
}

bool Evaluator::evalExprInner(const Expr& e, K k) {
  switch (e.kind) {
    case ExprKind::Term: {
      const Term& t = *e.terms[0];
      if (t.kind == TermKind::Call) {
        bool out = hasOutputArg(t);
        return evalCall(t, [&](const Value& v) {
          // With an output argument evalCall has already unified the result with it, so false
          // counts: for arity 1, f(x, y) may bind y to false, while a bare f(x) that gives false
          // fails.
          if (!out && v.IsFalse()) return true;
          return k();
        });
      }
      return evalTerm(t, [&](const Value& v) {
        if (v.IsFalse()) return true;
        return k();
      });
    }
    case ExprKind::Unify:
    case ExprKind::Assign:
      return unifyTerms(*e.terms[0], *e.terms[1], k);
    case ExprKind::SomeDecl:
      return k();
    case ExprKind::SomeIn:
      return evalTerm(*e.terms[2], [&](const Value& coll) {
        return iterate(coll, [&](const Value& key, const Value& val) {
          auto withVal = [&]() { return unify(*e.terms[1], val, k); };
          if (e.terms[0]) return unify(*e.terms[0], key, withVal);
          return withVal();
        });
      });
    case ExprKind::Every:
      return evalTerm(*e.terms[2], [&](const Value& coll) {
        bool all = true;
        // The result is ignored, since false may mean a failed member or an error; all and err_
        // tell them apart. An empty collection leaves all true.
        iterate(coll, [&](const Value& key, const Value& val) {
          bool found = false;
          auto body = [&]() {
            return evalBody(*e.body, 0, [&]() {
              found = true;
              return false;
            });
          };
          auto withVal = [&]() { return unify(*e.terms[1], val, body); };
          if (e.terms[0]) {
            unify(*e.terms[0], key, withVal);
          } else {
            withVal();
          }
          if (err_) return false;
          // A member that does not fit the key or value pattern never reaches the body, so it
          // fails the whole expression too.
          if (!found) {
            all = false;
            return false;
          }
          return true;
        });
        if (err_) return false;
        if (!all) return true;
        // Only collections can be iterated; anything else makes every false.
        if (!coll.IsArray() && !coll.IsSet() && !coll.IsObject()) return true;
        return k();
      });
    case ExprKind::And:
    case ExprKind::Or: {
      // Operands in order, each to its first solution; the expression holds at most once.
      const bool any = e.kind == ExprKind::Or;
      for (const BodyPtr& op : e.operands) {
        bool found = false;
        evalBody(*op, 0, [&]() {
          found = true;
          return false;
        });
        if (err_) return false;
        // If the first operand fails and the second holds, "or" calls k at the second, while "and"
        // returns at the first.
        if (found == any) return any ? k() : true;
      }
      return any ? true : k();
    }
  }
  return true;
}

}  // namespace tester::rego::eval
