// Calls: built-in functions (and their replacements by `with`) and user functions.
#include "internal/lib/rego/eval/evaluator.h"

namespace tester::rego::eval {

// Evaluates calls: evalCall collects the arguments through evalArgs, has invoke compute one result
// and passes it to the continuation, after unifying it with the output argument if there is one.
// invoke looks for a replacement in funcOverrides_ first, then runs callFunction or the built-in's
// own code. False means that an error or the continuation stops the search; a call without a value
// returns true with an undefined result, which evalCall turns into no solution.
bool Evaluator::evalCall(const Term& t, KV k) {
  std::size_t n = t.items.size();
  bool out = hasOutputArg(t);
  std::size_t nargs = out ? n - 1 : n;
  Value small[4];
  std::vector<Value> big;
  Value* args = small;
  // Up to four arguments stay in the local array. Either buffer outlives its use, as the
  // continuations run before evalArgs returns.
  if (nargs > 4) {
    big.resize(nargs);
    args = big.data();
  }
  return evalArgs(t, 0, nargs, args, [&]() {
    Value result;
    if (!invoke(t, t.builtin, t.func, std::span<const Value>(args, nargs), &result)) return false;
    if (!result.defined()) return true;
    // The items of a relation's result are separate solutions, so a result holding 1 and 2 calls k
    // twice. A replacement's value is passed on whole.
    if (t.builtin && t.builtin->relation && !t.func && !replaced(t.builtin)) {
      for (const Value& item : result.Items()) {
        bool c = out ? unify(*t.items[n - 1], item, [&]() { return k(item); }) : k(item);
        if (!c) return false;
      }
      return true;
    }
    if (out) return unify(*t.items[n - 1], result, [&]() { return k(result); });
    return k(result);
  });
}

// Fills args up to n and calls k for each combination of argument values. A later alternative
// overwrites the same elements, so k must use them before it returns.
bool Evaluator::evalArgs(const Term& t, std::size_t i, std::size_t n, Value* args, K k) {
  if (i == n) return k();
  const Term& a = *t.items[i];
  if (a.kind == TermKind::Var && !slot(a.slot).defined()) {
    // Bound by a later argument (x == xs[x]): evaluate the others first.
    return evalArgs(t, i + 1, n, args, [&]() {
      if (!slot(a.slot).defined()) {
        return fail(
            MakeError("eval_internal_error", "var " + a.name + " is unbound", a.loc.Text()));
      }
      args[i] = slot(a.slot);
      return k();
    });
  }
  return evalTerm(*t.items[i], [&](const Value& v) {
    args[i] = v;
    return evalArgs(t, i + 1, n, args, k);
  });
}

bool Evaluator::invoke(const Term& t, const Builtin* bi, const RuleSet* fn,
                       std::span<const Value> args, Value* result) {
  if (!funcOverrides_.empty()) {
    // Searched backwards so that the replacement added last wins. A fixed value is returned
    // whatever the arguments are.
    for (auto it = funcOverrides_.rbegin(); it != funcOverrides_.rend(); ++it) {
      if ((bi && it->builtin == bi) || (fn && it->func == fn)) {
        if (it->valueBuiltin || it->valueFunc) return invokeMock(t, *it, args, result);
        *result = it->value;
        return true;
      }
    }
  }
  if (fn) return callFunction(*fn, args, result);
  errors::Err e = bi->fn(bctx_, args, result);
  // By default a failing built-in is merely undefined and the search goes on; strict mode and the
  // errors IsHalt names end it. The rebuilt error gains the call's line and keeps its code, which
  // IsHalt reads.
  if (e) {
    *result = Value();
    if (const auto* re = errors::Find<RegoError>(e)) {
      e = MakeError(re->code(), re->msg(), lineOf(t.loc));
    }
    if (opts_.strictBuiltinErrors || IsHalt(e)) return fail(e);
    return true;
  }
  return true;
}

bool Evaluator::invokeMock(const Term& t, FuncOverride mock, std::span<const Value> args,
                           Value* result) {
  // The replacement runs with no function replaced: a mock neither calls another mock nor
  // itself. Rule values computed meanwhile are of that state and are kept apart.
  std::vector<FuncOverride> saved;
  saved.swap(funcOverrides_);
  std::vector<Value> savedCache(prog_.ruleSets.size());
  std::vector<std::uint8_t> savedState(prog_.ruleSets.size(), 0);
  savedCache.swap(cacheVal_);
  savedState.swap(cacheState_);
  // The result is held rather than returned at once, because the three members must be swapped
  // back after a failure too.
  bool r = invoke(t, mock.valueBuiltin, mock.valueFunc, args, result);
  funcOverrides_.swap(saved);
  cacheVal_.swap(savedCache);
  cacheState_.swap(savedState);
  return r;
}

// Takes, for each rule, the first branch of its else chain that produces a value, false included.
// All solutions are still searched, since they and the other rules must agree: 1 and 1 give 1, but
// 1 and 2 are a conflict. Without a value the default applies, and without a default the result
// stays undefined.
bool Evaluator::callFunction(const RuleSet& rs, std::span<const Value> args, Value* out) {
  Value result;
  for (const RulePtr& r : rs.rules) {
    for (const Rule* e = r.get(); e; e = e->elseRule.get()) {
      bool produced = false;
      // Each branch gets a fresh frame, so that bindings of a failed one do not leak into the
      // next.
      std::size_t saved = pushFrame(r->slots);
      evalFnArgs(*e, args, 0, [&]() {
        return evalBody(e->body, 0, [&]() {
          return evalDeferredArgs(*e, args, 0, [&]() {
            return evalTerm(*e->value, [&](const Value& v) {
              produced = true;
              if (result.defined() && !(result == v)) {
                return conflict("functions must not produce multiple outputs for same inputs",
                                r->loc);
              }
              result = v;
              return true;
            });
          });
        });
      });
      popFrame(saved);
      if (err_) return false;
      if (produced) break;
    }
  }
  if (!result.defined() && !defaultValue(rs, &result)) return false;
  *out = std::move(result);
  return true;
}

}  // namespace tester::rego::eval
