// The evaluator: top-down, depth first, with unification and backtracking.
//
// Every generator takes a continuation; a continuation returns false to stop the search
// (either because the caller has what it needs or because err_ is set). Variables live in
// frames on one value stack; a rule or function body gets a frame of its own and is always
// evaluated to completion before its caller goes on, so frames are strictly nested.
#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "internal/lib/rego/compiler.h"
#include "internal/lib/rego/rego.h"

namespace tester::rego {

namespace {

// A non-owning reference to a callable; cheap to pass down the recursion.
template <class Sig>
class FnRef;
// Holds the callable's address and a captureless lambda that knows its real type and casts back.
// The callable is not copied, so it must outlive the reference. Passing a lambda down the
// recursion meets that, as a temporary lives until the call it was passed to returns; an FnRef
// stored beyond that call would dangle.
template <class R, class... A>
class FnRef<R(A...)> {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FnRef>>>
  FnRef(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(a...);
        }) {}
  R operator()(A... a) const { return call_(obj_, a...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

using K = FnRef<bool()>;
using KV = FnRef<bool(const Value&)>;

// One function replacement in effect. invoke matches a call against builtin or func, then forwards
// it to valueBuiltin or valueFunc or, when both are null, answers with value whatever the
// arguments are.
struct FuncOverride {
  const Builtin* builtin;
  const RuleSet* func;
  Value value;
  const Builtin* valueBuiltin;
  const RuleSet* valueFunc;
};

// Returns base with v at path, rebuilding the objects along the way. A missing or non-object step
// becomes a new object: {"a": 1} with path [a, b] and v 2 gives {"a": {"b": 2}}, losing the 1. An
// empty path gives v itself.
Value SetPath(const Value& base, std::span<const Value> path, const Value& v) {
  if (path.empty()) return v;
  MemberList members = base.IsObject() ? base.Members() : MemberList{};
  const Value* cur = base.Find(path[0]);
  Value child = SetPath(cur ? *cur : Value(), path.subspan(1), v);
  bool replaced = false;
  for (auto& m : members) {
    if (m.first == path[0]) {
      m.second = child;
      replaced = true;
    }
  }
  if (!replaced) members.emplace_back(path[0], child);
  return Value::Object(std::move(members));
}

// Buffers an evaluation needs, kept per thread so that evaluations do not allocate them
// again and again. An evaluation that finds them in use (nested on the same thread) uses
// buffers of its own.
struct Scratch {
  std::vector<Value> stack;
  std::vector<Value> cacheVal;
  std::vector<std::uint8_t> cacheState;
  bool busy = false;
};

// State of one evaluation. The solutions of a construct are the calls of its continuation:
// returning true without calling it means no solution, and false unwinds the search. As false may
// come from an error or from a caller that has seen enough, code that stops a search itself looks
// at err_ afterwards to tell the two apart.
class Evaluator {
 public:
  // scratch_ must be initialized before stack_, cacheVal_ and cacheState_, which refer into it;
  // the declaration order of the members ensures that. prog, ctx and opts are kept by reference
  // and must outlive the evaluator.
  Evaluator(const Program& prog, const Context& ctx, const Value& input, const EvalOptions& opts)
      : scratch_(acquire()),
        prog_(prog),
        data_(prog.data),
        ctx_(ctx),
        input_(input),
        opts_(opts),
        stack_(scratch_->stack),
        cacheVal_(scratch_->cacheVal),
        cacheState_(scratch_->cacheState) {
    cacheVal_.assign(prog.ruleSets.size(), Value());
    cacheState_.assign(prog.ruleSets.size(), 0);
    bctx_.nowNs = opts.nowNs;  // 0: time.now_ns() reads the clock once, when first called
    bctx_.call = &ctx_;
    bctx_.printEnabled = opts.print;
    stack_.clear();
  }
  // Drops the values but leaves the vectors for the next evaluation on the thread. It also runs
  // when an exception unwinds, so busy cannot stay set. An evaluator using own_ must leave the
  // flag alone, as an outer one still holds the shared buffers.
  ~Evaluator() {
    stack_.clear();
    cacheVal_.clear();
    if (scratch_ == &threadScratch()) scratch_->busy = false;
  }
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

 private:
  static Scratch& threadScratch() {
    thread_local Scratch s;
    return s;
  }
  Scratch* acquire() {
    Scratch& s = threadScratch();
    if (s.busy) return &own_;
    s.busy = true;
    return &s;
  }
  Scratch own_;
  Scratch* scratch_;

 public:
  // Values of the rule sets that do not depend on the input, for Program::constValues.
  void precompute(std::vector<Value>* values, std::vector<std::uint8_t>* known) {
    values->assign(prog_.ruleSets.size(), Value());
    known->assign(prog_.ruleSets.size(), 0);
    // Expensive constants are left to the evaluations rather than stalling the preparation.
    stepLimit_ = 1u << 20;
    // The rule sets share the evaluator's caches, so a constant that several others use is
    // computed once. steps_ restarts at 0 for each, which gives it a step budget of its own,
    // including the dependencies it pulls in.
    for (const auto& rs : prog_.ruleSets) {
      if (rs->dynamic || rs->kind == RuleKind::Function) continue;
      Value v;
      steps_ = 0;
      // An undefined result counts as known too, which saves evaluations from trying the rules
      // again.
      if (ruleSetValue(*rs, &v)) {
        (*values)[rs->index] = v;
        (*known)[rs->index] = 1;
      }
      err_ = nullptr;  // the evaluation will report it
    }
  }

  // The continuation returns true, so the search backtracks through the whole query and stores one
  // Bindings per solution. Variables without a value are left out. After an error the solutions
  // found so far are dropped.
  errors::Result<ResultSet> run() {
    const CompiledQuery& q = prog_.query;
    ResultSet rs;
    pushFrame(q.slots);
    evalBody(q.body, 0, [&]() {
      Bindings b;
      for (const auto& [name, slot] : q.vars) {
        const Value& v = stack_[base_ + static_cast<std::size_t>(slot)];
        if (v.defined()) b.vars.emplace_back(name, Detached(v));
      }
      rs.push_back(std::move(b));
      return true;
    });
    popFrame(0);
    if (err_) return {ResultSet{}, err_};
    return {std::move(rs), nullptr};
  }

 private:
  // --- frames --------------------------------------------------------------
  std::size_t pushFrame(int slots) {
    // New slots start undefined, which is what marks a variable as unbound. The returned base must
    // go back to popFrame: with 5 slots in use at base 0, pushing 3 makes base 5 and size 8, and
    // popping cuts the size to 5 and restores base 0.
    std::size_t saved = base_;
    base_ = stack_.size();
    stack_.resize(base_ + static_cast<std::size_t>(slots));
    return saved;
  }
  void popFrame(std::size_t saved) {
    stack_.resize(base_);
    base_ = saved;
  }
  // The reference holds until the next pushFrame, which may reallocate the stack. A value needed
  // across a continuation is therefore copied out, and the slot is looked up again afterwards.
  Value& slot(int s) { return stack_[base_ + static_cast<std::size_t>(s)]; }

  // Keeps the first error, so that failures met while unwinding do not hide the cause. The false
  // it returns lets callers stop the search with `return fail(...)`.
  bool fail(errors::Err e) {
    if (!err_) err_ = std::move(e);
    return false;
  }
  bool conflict(const std::string& msg, const Loc& loc) {
    return fail(MakeError("eval_conflict_error", msg, lineOf(loc)));
  }
  // Evaluation errors name the file and line, as "file:line".
  static std::string lineOf(const Loc& loc) {
    return (loc.file ? *loc.file : std::string("query")) + ":" + std::to_string(loc.line);
  }

  // The predicate of sortStop_: a sort stops once the call has ended, and the evaluation
  // then fails with the call's error, whatever the code after the sort makes of the
  // undefined value it gets.
  static bool stopSort(void* self) {
    Evaluator& ev = *static_cast<Evaluator*>(self);
    errors::Err e = ev.ctx_.Err();
    if (!e) return false;
    ev.fail(std::move(e));
    return true;
  }

  bool tick() {
    // 0x3FF is 1023, so the test passes at steps 1024, 2048 and so on, which keeps asking the
    // context cheap. The step limit is looked at in the same place: with a limit of 1048576, the
    // first check beyond it is at step 1049600.
    if ((++steps_ & 0x3FF) == 0) {
      if (ctx_.Done()) return fail(ctx_.Err());
      if (steps_ > stepLimit_) return fail(MakeError("eval_cancel_error", "step limit reached"));
    }
    return true;
  }

  // --- bodies and expressions ----------------------------------------------
  bool evalBody(const Body& b, std::size_t i, K k) {
    // Past the last expression the body holds, so an empty body holds once. Otherwise the rest of
    // the body is the continuation of expression i and runs again for each of its solutions.
    if (i == b.size()) return k();
    return evalExpr(b[i], [&]() { return evalBody(b, i + 1, k); });
  }

  bool evalExpr(const Expr& e, K k) {
    if (!tick()) return false;
    if (!e.withs.empty()) return evalWith(e, 0, k);
    return evalExprNoWith(e, k);
  }

  bool evalExprNoWith(const Expr& e, K k) {
    // Negation needs one solution and then stops. The result of evalExprInner is ignored, since
    // the continuation's own false looks like a failure; err_ and found decide. Bindings made
    // inside are undone before k runs, so a negated expression binds nothing outside.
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

  bool evalExprInner(const Expr& e, K k) {
    switch (e.kind) {
      case ExprKind::Term: {
        const Term& t = *e.terms[0];
        if (t.kind == TermKind::Call) {
          // A call with an output argument, such as f(1, x) for a one-argument f, has handed its
          // result to that argument, so false is a value like any other. Without one the call is a
          // condition, and false makes it fail.
          bool out = hasOutputArg(t);
          return evalCall(t, [&](const Value& v) {
            if (!out && v.IsFalse()) return true;
            return k();
          });
        }
        // A plain term holds for any defined value but false, so 0, null and empty collections
        // hold too.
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
        // The first member without a solution of the body ends the iteration: [1, 5, 2] under `x <
        // 3` stops at 5. An empty collection holds, because nothing clears `all`. A member that
        // does not match the key or value pattern counts as failing, as the body is not reached. k
        // runs once, after the iteration, with no member bound.
        return evalTerm(*e.terms[2], [&](const Value& coll) {
          bool all = true;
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
          // This is the operand that decides: a hit for Or, a miss for And. If none decides, Or
          // fails and And holds. Bindings made inside an operand are gone when k runs.
          if (found == any) return any ? k() : true;
        }
        return any ? true : k();
      }
    }
    return true;
  }

  // Members of a collection as (key, value): arrays by index, objects by key, sets by member.
  template <class F>
  bool iterate(const Value& coll, F&& f) {
    switch (coll.kind()) {
      case Kind::Array: {
        const ValueList& items = coll.Items();
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (!nextMember() || !f(Value::Int(static_cast<std::int64_t>(i)), items[i])) return false;
        }
        return true;
      }
      case Kind::Set:
        for (const Value& v : coll.Items()) {
          if (!nextMember() || !f(v, v)) return false;
        }
        return true;
      case Kind::Object:
        for (const auto& [key, v] : coll.Members()) {
          if (!nextMember() || !f(key, v)) return false;
        }
        return true;
      default:
        return true;
    }
  }

  // Iteration asks the call every 1024 members, as evaluation steps do, since the
  // continuation of a member may take no step of its own (a comprehension's collector).
  // Members do not count toward the preparation's step limit: that would leave constants
  // built from large collections to every evaluation.
  bool nextMember() {
    if ((++members_ & 0x3FF) == 0 && ctx_.Done()) return fail(ctx_.Err());
    return true;
  }

  // --- with ----------------------------------------------------------------
  struct WithState {
    Value input;
    std::size_t dataOverrides = 0;
    std::size_t funcOverrides = 0;
    std::vector<Value> cacheVal;
    std::vector<std::uint8_t> cacheState;
  };

  // Runs one expression with its replacements in effect, and that expression alone. At each
  // solution the outer state is put back while the rest of the body (k) runs, then the inner state
  // is set up again so the search can go on.
  bool evalWith(const Expr& e, std::size_t, K k) {
    // Evaluate every replacement first, in the enclosing state.
    std::vector<Value> values(e.withs.size());
    for (std::size_t i = 0; i < e.withs.size(); ++i) {
      const With& w = e.withs[i];
      if (w.kind == WithKind::Function && (w.valueBuiltin || w.valueFunc)) continue;
      bool got = false;
      evalTerm(*w.value, [&](const Value& v) {
        values[i] = v;
        got = true;
        return false;
      });
      if (err_) return false;
      // A replacement without a value leaves the whole expression undefined, even a negated one,
      // since this returns before evalExprNoWith.
      if (!got) return true;
    }
    Value savedInput = input_;
    std::size_t savedData = dataOverrides_.size(), savedFunc = funcOverrides_.size();
    // Values cached outside may depend on what is being replaced, so the inner evaluation starts
    // with empty caches. The outer ones are moved aside and come back with their contents.
    std::vector<Value> savedCache = std::move(cacheVal_);
    std::vector<std::uint8_t> savedState = std::move(cacheState_);
    auto install = [&]() {
      for (std::size_t i = 0; i < e.withs.size(); ++i) {
        const With& w = e.withs[i];
        switch (w.kind) {
          case WithKind::Input:
            // Replacements add up in order: after `with input.a as 1 with input.b as 2` the input
            // has both, since the second SetPath works on the result of the first.
            input_ = SetPath(input_, w.path, values[i]);
            break;
          case WithKind::Data:
            dataOverrides_.emplace_back(w.path, values[i]);
            break;
          case WithKind::Function:
            funcOverrides_.push_back(
                FuncOverride{w.builtin, w.func, values[i], w.valueBuiltin, w.valueFunc});
            break;
        }
      }
      cacheVal_.assign(prog_.ruleSets.size(), Value());
      cacheState_.assign(prog_.ruleSets.size(), 0);
    };
    std::vector<Value> innerCache;
    std::vector<std::uint8_t> innerState;
    Value innerInput;
    auto uninstall = [&]() {
      // The inner input and caches are kept for reinstall, so rule values computed for the first
      // solution need no second evaluation when the search continues.
      innerInput = std::move(input_);
      innerCache = std::move(cacheVal_);
      innerState = std::move(cacheState_);
      input_ = savedInput;
      cacheVal_ = std::move(savedCache);
      cacheState_ = std::move(savedState);
      dataOverrides_.resize(savedData);
      funcOverrides_.resize(savedFunc);
    };
    auto reinstall = [&]() {
      // k may have filled the outer caches further, so they are saved afresh. install() then
      // clears the caches, which is why the inner ones must be put back after it and not before.
      savedCache = std::move(cacheVal_);
      savedState = std::move(cacheState_);
      install();
      input_ = innerInput;
      cacheVal_ = std::move(innerCache);
      cacheState_ = std::move(innerState);
      // install() appended the overrides again; the caches of the inner state are kept.
    };
    install();
    bool r = evalExprNoWith(e, [&]() {
      uninstall();
      bool c = k();
      reinstall();
      return c;
    });
    // Balances the last install() or reinstall(). That works when k returned false as well,
    // because reinstall() runs before the result is passed on.
    uninstall();
    return r;
  }

  // --- terms ---------------------------------------------------------------
  static bool hasOutputArg(const Term& t) {
    // A variadic built-in has no fixed arity to compare with, so its items are all arguments. For
    // others, one item beyond the arity is the output: a two-argument function with three items
    // puts its result into the third.
    if (t.builtin && t.builtin->variadic) return false;
    std::size_t arity = t.func ? t.func->arity : t.builtin->arity;
    return t.items.size() == arity + 1;
  }

  bool evalTerm(const Term& t, KV k) {
    switch (t.kind) {
      case TermKind::Scalar:
        return k(t.value);
      case TermKind::Var: {
        Value v = slot(t.slot);
        if (!v.defined())
          return fail(
              MakeError("eval_internal_error", "var " + t.name + " is unbound", t.loc.Text()));
        return k(v);
      }
      case TermKind::Ref:
        return evalRef(t, k);
      case TermKind::Array:
      case TermKind::Set: {
        // vals is filled in place and written over on backtracking, so a solution takes a copy;
        // moving it out would leave the next solution without its earlier items.
        ValueList vals(t.items.size());
        return evalItems(t.items, 0, vals, [&]() {
          return k(t.kind == TermKind::Array ? Value::Array(vals) : Value::Set(vals));
        });
      }
      case TermKind::Object: {
        ValueList vals(t.pairs.size() * 2);
        return evalPairs(t, 0, vals, [&]() {
          MemberList m;
          m.reserve(t.pairs.size());
          for (std::size_t i = 0; i < t.pairs.size(); ++i)
            m.emplace_back(vals[2 * i], vals[2 * i + 1]);
          return k(Value::Object(std::move(m)));
        });
      }
      case TermKind::ArrayCompr:
      case TermKind::SetCompr: {
        // A comprehension collects all solutions before k runs once with the whole collection, so
        // out can be moved here. A body without solutions gives an empty collection, not
        // undefined.
        ValueList out;
        evalBody(*t.body, 0, [&]() {
          return evalTerm(*t.key, [&](const Value& v) {
            out.push_back(v);
            return true;
          });
        });
        if (err_) return false;
        return k(t.kind == TermKind::SetCompr ? Value::Set(std::move(out))
                                              : Value::Array(std::move(out)));
      }
      case TermKind::ObjectCompr: {
        MemberList out;
        evalBody(*t.body, 0, [&]() {
          return evalTerm(*t.key, [&](const Value& key) {
            return evalTerm(*t.val, [&](const Value& v) {
              out.emplace_back(key, v);
              return true;
            });
          });
        });
        if (err_) return false;
        // False only when stopSort said stop and recorded the error.
        if (!InterruptibleStableSort(
                out, [](const Member& a, const Member& b) { return a.first < b.first; }))
          return false;
        // The sort has brought equal keys together, so comparing neighbours finds two values for
        // one key. The same pair produced twice is no conflict.
        for (std::size_t i = 1; i < out.size(); ++i) {
          if (out[i].first == out[i - 1].first && !(out[i].second == out[i - 1].second)) {
            return conflict("object keys must be unique", t.loc);
          }
        }
        return k(Value::Object(std::move(out)));
      }
      case TermKind::Call:
        return evalCall(t, k);
      case TermKind::Template: {
        ValueList vals(t.items.size());
        return evalTemplate(t, 0, vals, [&]() {
          std::string s;
          for (const Value& v : vals) s += v.IsString() ? v.AsString() : v.ToString();
          return k(Value::String(std::move(s)));
        });
      }
    }
    return true;
  }

  // Fills vals from item i on and then calls k. An undefined item does not end the search, as it
  // would in an array, but shows as "<undefined>".
  bool evalTemplate(const Term& t, std::size_t i, ValueList& vals, K k) {
    if (i == t.items.size()) return k();
    const Term& item = *t.items[i];
    if (item.kind == TermKind::ArrayCompr && item.name == "$template") {
      // An expression with `with` modifiers, wrapped by the parser: its first value.
      return evalTerm(item, [&](const Value& arr) {
        vals[i] = arr.Items().empty() ? Value::String("<undefined>") : arr.Items()[0];
        return evalTemplate(t, i + 1, vals, k);
      });
    }
    bool any = false;
    bool r = evalTerm(item, [&](const Value& v) {
      if (any) return true;  // a template expression yields one value
      any = true;
      vals[i] = v;
      return evalTemplate(t, i + 1, vals, k);
    });
    // `any` tells an item without a value from one whose continuation ran. err_ must be checked as
    // well, or a failed item would be rendered as undefined and the search would go on.
    if (!any && !err_) {
      vals[i] = Value::String("<undefined>");
      return evalTemplate(t, i + 1, vals, k);
    }
    return r;
  }

  bool evalItems(const std::vector<TermPtr>& items, std::size_t i, ValueList& vals, K k) {
    if (i == items.size()) return k();
    // Several values for one item multiply the solutions: [xs[i], ys[j]] with i and j unbound,
    // over 2 and 3 members, gives 6 arrays.
    return evalTerm(*items[i], [&](const Value& v) {
      vals[i] = v;
      return evalItems(items, i + 1, vals, k);
    });
  }

  bool evalPairs(const Term& t, std::size_t i, ValueList& vals, K k) {
    if (i == t.pairs.size()) return k();
    return evalTerm(*t.pairs[i].first, [&](const Value& key) {
      return evalTerm(*t.pairs[i].second, [&](const Value& v) {
        vals[2 * i] = key;
        vals[2 * i + 1] = v;
        return evalPairs(t, i + 1, vals, k);
      });
    });
  }

  // --- unification ---------------------------------------------------------
  // Whether t still has unbound variables in pattern positions.
  bool unboundPattern(const Term& t) {
    // Looks into arrays and objects, where matching can still bind a variable. Object keys are
    // left out, because unifyObject evaluates them and does not bind them.
    switch (t.kind) {
      case TermKind::Var:
        return !slot(t.slot).defined();
      case TermKind::Array:
        for (auto& i : t.items) {
          if (unboundPattern(*i)) return true;
        }
        return false;
      case TermKind::Object:
        for (auto& [key, v] : t.pairs) {
          if (unboundPattern(*v)) return true;
        }
        return false;
      default:
        return false;
    }
  }

  // Picks the side to evaluate, since evalTerm fails on an unbound variable. The other side is
  // matched as a pattern, which amounts to a comparison if nothing in it is unbound. With open
  // variables on both sides the terms are split: [x, 1] = [2, y] becomes x = 2, then 1 = y, each
  // with one open side.
  bool unifyTerms(const Term& a, const Term& b, K k) {
    bool ua = unboundPattern(a), ub = unboundPattern(b);
    if (ua && ub) {
      if (a.kind == TermKind::Array && b.kind == TermKind::Array) {
        if (a.items.size() != b.items.size()) return true;
        return unifyPairwise(a, b, 0, k);
      }
      if (a.kind == TermKind::Object && b.kind == TermKind::Object) {
        if (a.pairs.size() != b.pairs.size()) return true;
        return unifyObjects(a, b, 0, k);
      }
      return fail(
          MakeError("rego_unsafe_var_error", "unification of two unbound patterns", a.loc.Text()));
    }
    if (ua) return evalTerm(b, [&](const Value& v) { return unify(a, v, k); });
    return evalTerm(a, [&](const Value& v) { return unify(b, v, k); });
  }

  bool unifyPairwise(const Term& a, const Term& b, std::size_t i, K k) {
    if (i == a.items.size()) return k();
    // Boundness is worked out again for each pair, so earlier pairs help later ones: [x, x] = [1,
    // y] binds x to 1 first, and y then gets 1 from the bound x.
    return unifyTerms(*a.items[i], *b.items[i], [&]() { return unifyPairwise(a, b, i + 1, k); });
  }

  bool unifyObjects(const Term& a, const Term& b, std::size_t i, K k) {
    if (i == a.pairs.size()) return k();
    // Pairs are matched by key, not by position. Once a key of b equals this one, no further pair
    // is tried, whether or not the values unified.
    return evalTerm(*a.pairs[i].first, [&](const Value& key) {
      for (const auto& pair : b.pairs) {
        // Named copies of the pair's parts: lambdas below capture them (clang before 16
        // cannot capture structured bindings).
        const auto& bk = pair.first;
        const auto& bv = pair.second;
        bool done = false;
        bool r = evalTerm(*bk, [&](const Value& key2) {
          if (!(key == key2)) return true;
          done = true;
          return unifyTerms(*a.pairs[i].second, *bv,
                            [&]() { return unifyObjects(a, b, i + 1, k); });
        });
        if (!r) return false;
        if (done) return true;
      }
      return true;
    });
  }

  // Matches pattern p with v and calls k under the bindings this makes. A mismatch returns true
  // without calling k, which sends the search on to the next candidate.
  bool unify(const Term& p, const Value& v, K k) {
    switch (p.kind) {
      case TermKind::Var: {
        Value& s = slot(p.slot);
        // A bound variable is compared, not set anew; this is what makes the second x in [x, x]
        // demand an equal element.
        if (s.defined()) return s == v ? k() : true;
        s = v;
        bool r = k();
        // Unbinds on the way back, so that the next candidate finds the variable free. The slot is
        // looked up again, since k may have reallocated the stack and left s dangling.
        slot(p.slot) = Value();
        return r;
      }
      case TermKind::Scalar:
        return p.value == v ? k() : true;
      case TermKind::Array:
        if (!v.IsArray() || v.Items().size() != p.items.size()) return true;
        return unifyArray(p, v, 0, k);
      case TermKind::Object:
        if (!v.IsObject() || v.Members().size() != p.pairs.size()) return true;
        return unifyObject(p, v, 0, k);
      default:
        return evalTerm(p, [&](const Value& pv) { return pv == v ? k() : true; });
    }
  }

  bool unifyArray(const Term& p, const Value& v, std::size_t i, K k) {
    if (i == p.items.size()) return k();
    Value item = v.Items()[i];
    return unify(*p.items[i], item, [&]() { return unifyArray(p, v, i + 1, k); });
  }

  bool unifyObject(const Term& p, const Value& v, std::size_t i, K k) {
    if (i == p.pairs.size()) return k();
    return evalTerm(*p.pairs[i].first, [&](const Value& key) {
      const Value* member = v.Find(key);
      if (!member) return true;
      Value m = *member;
      return unify(*p.pairs[i].second, m, [&]() { return unifyObject(p, v, i + 1, k); });
    });
  }

  // --- references ----------------------------------------------------------
  bool evalRef(const Term& t, KV k) {
    // Item 0 of a reference is its root, so walking starts at item 1. A missing input gives no
    // solution, while an unbound root variable is an internal error.
    switch (t.root) {
      case RefRoot::Input:
        if (!input_.defined()) return true;
        return walkValue(input_, t, 1, k);
      case RefRoot::Data:
        if (!dataOverrides_.empty()) {
          // References met while walking (in rules, in continuations) walk on their own path.
          std::vector<Value> outer;
          outer.swap(path_);
          bool r = walkDataSlow(&prog_.root, data_, t, 1, k);
          path_.swap(outer);
          return r;
        }
        if (t.dataNode) {
          // Start where the constant prefix ends; the base data along it, if there is any.
          Value base = data_;
          // For data.a.b[x] with dataDepth 2 the loop reads the base data at a and b, and walkData
          // goes on at item 3, the x. Base data may run out on the way; the node is then walked
          // with an undefined base.
          for (std::size_t i = 1; i <= t.dataDepth && base.defined(); ++i) {
            if (base.Members().empty()) {
              base = Value();
              break;
            }
            const Value* b = base.Find(t.items[i]->value);
            base = b ? *b : Value();
          }
          return walkData(t.dataNode, base, t, 1 + t.dataDepth, k);
        }
        return walkData(&prog_.root, data_, t, 1, k);
      case RefRoot::Local: {
        Value head = slot(t.items[0]->slot);
        if (!head.defined())
          return fail(MakeError("eval_internal_error", "var " + t.items[0]->name + " is unbound",
                                t.loc.Text()));
        return walkValue(head, t, 1, k);
      }
      case RefRoot::Term:
        return evalTerm(*t.items[0], [&](const Value& head) { return walkValue(head, t, 1, k); });
      case RefRoot::Unresolved:
        break;
    }
    return fail(MakeError("eval_internal_error", "unresolved reference", t.loc.Text()));
  }

  // Follows items i and up through a plain value. A known key is looked up directly; an unbound
  // variable, or a pattern containing one, goes over the members instead. So xs[i].n over [{"n":
  // 1}, {}] yields 1 with i = 0 and nothing for the second member.
  bool walkValue(const Value& v, const Term& t, std::size_t i, KV k) {
    if (i == t.items.size()) return k(v);
    const Term& p = *t.items[i];
    if (p.kind == TermKind::Scalar) return index(v, p.value, t, i, k);
    if (p.kind == TermKind::Var) {
      Value& s = slot(p.slot);
      if (s.defined()) {
        Value key = s;
        return index(v, key, t, i, k);
      }
      return iterate(v, [&](const Value& key, const Value& member) {
        slot(p.slot) = key;
        bool r = walkValue(member, t, i + 1, k);
        slot(p.slot) = Value();
        return r;
      });
    }
    if (unboundPattern(p)) {
      return iterate(v, [&](const Value& key, const Value& member) {
        return unify(p, key, [&]() { return walkValue(member, t, i + 1, k); });
      });
    }
    return evalTerm(p, [&](const Value& key) { return index(v, key, t, i, k); });
  }

  bool index(const Value& v, const Value& key, const Term& t, std::size_t i, KV k) {
    switch (v.kind()) {
      case Kind::Object: {
        const Value* m = key.IsString() ? v.Find(std::string_view(key.AsString())) : v.Find(key);
        if (!m) return true;
        Value member = *m;
        return walkValue(member, t, i + 1, k);
      }
      case Kind::Array: {
        // ToInt64 sets n, so the range checks must come after it. With three items, 0 to 2 give a
        // member, while -1, 3 or the string "0" make the reference undefined and raise no error.
        std::int64_t n;
        if (!key.IsNumber() || !key.ToInt64(&n) || n < 0 ||
            static_cast<std::size_t>(n) >= v.Items().size())
          return true;
        Value member = v.Items()[static_cast<std::size_t>(n)];
        return walkValue(member, t, i + 1, k);
      }
      case Kind::Set:
        if (!v.Contains(key)) return true;
        // A set member stands for itself, so the walk goes on into the key: if s contains [1, 2],
        // then s[[1, 2]][0] is 1.
        return walkValue(key, t, i + 1, k);
      default:
        return true;
    }
  }

  // The data tree, fast path (no `with data` in effect).
  bool walkData(const DataNode* node, const Value& base, const Term& t, std::size_t i, KV k) {
    // Walks the tree of rules and the base data side by side. The order of the cases matters: base
    // data wins at a node with rules, rules otherwise give their value, no node leaves plain data,
    // and the end of the path asks for the whole subtree. The next item then moves both node and
    // base one key down, where either may be missing.
    while (true) {
      if (node && node->rules && base.defined()) {
        // Base data shadows rules at the same path.
        return walkValue(base, t, i, k);
      }
      if (node && node->rules) {
        Value v;
        if (!nodeValue(node, base, &v)) return false;
        if (!v.defined()) return true;
        return walkValue(v, t, i, k);
      }
      if (!node) {
        if (!base.defined()) return true;
        return walkValue(base, t, i, k);
      }
      if (i == t.items.size()) {
        Value v;
        if (!materialize(node, base, &v)) return false;
        return k(v);
      }
      const Term& p = *t.items[i];
      Value key;
      if (p.kind == TermKind::Scalar) {
        key = p.value;
      } else if (p.kind == TermKind::Var && slot(p.slot).defined()) {
        key = slot(p.slot);
      } else if (p.kind == TermKind::Var) {
        return iterateData(node, base, t, i, k);
      } else {
        return evalTerm(p, [&](const Value& kv) {
          auto it = node->children.find(kv);
          const Value* b = base.Find(kv);
          return walkData(it == node->children.end() ? nullptr : it->second.get(), b ? *b : Value(),
                          t, i + 1, k);
        });
      }
      auto it = node->children.find(key);
      const Value* b = base.Find(key);
      if (it == node->children.end() && !b) return true;
      node = it == node->children.end() ? nullptr : it->second.get();
      Value nb = b ? *b : Value();
      return walkData(node, nb, t, i + 1, k);
    }
  }

  bool iterateData(const DataNode* node, const Value& base, const Term& t, std::size_t i, KV k) {
    const Term& p = *t.items[i];
    // Keys are gathered first, those in the tree before those in base data alone, so that a key
    // found in both is visited once.
    std::vector<Value> keys;
    for (const auto& [key, child] : node->children) keys.push_back(key);
    for (const auto& [key, v] : base.Members()) {
      if (!node->children.count(key)) keys.push_back(key);
    }
    for (const Value& key : keys) {
      auto it = node->children.find(key);
      const Value* b = base.Find(key);
      slot(p.slot) = key;
      bool r = dataOverrides_.empty()
                   ? walkData(it == node->children.end() ? nullptr : it->second.get(),
                              b ? *b : Value(), t, i + 1, k)
                   : walkDataSlowStep(it == node->children.end() ? nullptr : it->second.get(),
                                      b ? *b : Value(), key, t, i + 1, k);
      slot(p.slot) = Value();
      if (!r) return false;
    }
    return true;
  }

  // With `with data...` in effect: track the path and apply the replacements.
  const Value* overrideAt() const {
    // Searched from the newest, so an inner or later `with` wins over an earlier one on the same
    // path.
    for (auto it = dataOverrides_.rbegin(); it != dataOverrides_.rend(); ++it) {
      if (it->first == path_) return &it->second;
    }
    return nullptr;
  }
  Value applyOverridesBelow(Value v) const {
    for (const auto& [path, val] : dataOverrides_) {
      // Strictly longer paths that start with the current one lie below it. With path_ [a] and an
      // override at [a, b], the part left for SetPath is [b]. Oldest go first, so a later one
      // wins.
      if (path.size() > path_.size() && std::equal(path_.begin(), path_.end(), path.begin())) {
        v = SetPath(v, std::span<const Value>(path).subspan(path_.size()), val);
      }
    }
    return v;
  }
  bool walkDataSlowStep(const DataNode* node, const Value& base, const Value& key, const Term& t,
                        std::size_t i, KV k) {
    path_.push_back(key);
    bool r = walkDataSlow(node, base, t, i, k);
    path_.pop_back();
    return r;
  }
  bool walkDataSlow(const DataNode* node, const Value& base, const Term& t, std::size_t i, KV k) {
    if (const Value* o = overrideAt()) {
      // Copied because a `with` met in the continuation can grow dataOverrides_ and move its
      // elements, leaving o dangling.
      Value v = *o;
      return walkValue(v, t, i, k);
    }
    if (node && node->rules) {
      Value v;
      if (!nodeValue(node, base, &v)) return false;
      v = applyOverridesBelow(v);
      if (!v.defined()) return true;
      return walkValue(v, t, i, k);
    }
    bool below = false;
    for (const auto& [path, val] : dataOverrides_) {
      if (path.size() > path_.size() && std::equal(path_.begin(), path_.end(), path.begin()))
        below = true;
    }
    if (!node && !below) {
      if (!base.defined()) return true;
      return walkValue(base, t, i, k);
    }
    if (i == t.items.size()) {
      Value v;
      if (node && !materialize(node, base, &v)) return false;
      if (!node) v = base;
      // An override may add keys where there is neither data nor a rule, so an undefined subtree
      // becomes an empty object before the overrides go in.
      v = applyOverridesBelow(v.defined() ? v : Value::EmptyObject());
      return k(v);
    }
    const Term& p = *t.items[i];
    auto step = [&](const Value& key) {
      const DataNode* child = nullptr;
      if (node) {
        auto it = node->children.find(key);
        if (it != node->children.end()) child = it->second.get();
      }
      const Value* b = base.Find(key);
      return walkDataSlowStep(child, b ? *b : Value(), key, t, i + 1, k);
    };
    if (p.kind == TermKind::Var && !slot(p.slot).defined()) {
      // Going over the members must include keys that overrides add, so the subtree is built with
      // them in place and then walked as a plain value.
      Value v;
      if (node && !materialize(node, base, &v)) return false;
      if (!node) v = base;
      v = applyOverridesBelow(v.defined() ? v : Value::EmptyObject());
      return walkValue(v, t, i, k);
    }
    return evalTerm(p, step);
  }

  // The value of a subtree without rules of its own: base data merged with its rules.
  bool materialize(const DataNode* node, const Value& base, Value* out) {
    // Without rules at the node or below, base data is the value. Otherwise it is what rule values
    // are added to: base {"a": 1} and a rule b := 2 give {"a": 1, "b": 2}.
    if (!node->hasRulesBelow && !node->rules) {
      *out = base.defined() ? base : Value::EmptyObject();
      return true;
    }
    MemberList members = base.IsObject() ? base.Members() : MemberList{};
    for (const auto& [key, child] : node->children) {
      const Value* b = base.Find(key);
      Value v;
      if (child->rules && b) continue;  // base data shadows rules at the same path
      if (child->rules) {
        if (child->rules->kind == RuleKind::Function) continue;
        if (!nodeValue(child.get(), b ? *b : Value(), &v)) return false;
      } else {
        if (!materialize(child.get(), b ? *b : Value(), &v)) return false;
      }
      // Rules without a value leave their key out and do not make the whole object undefined.
      if (!v.defined()) continue;
      bool replaced = false;
      for (auto& m : members) {
        if (m.first == key) {
          m.second = v;
          replaced = true;
        }
      }
      if (!replaced) members.emplace_back(key, v);
    }
    *out = Value::Object(std::move(members));
    return true;
  }

  // The value of a node that has rules (and maybe more rules below it).
  bool nodeValue(const DataNode* node, const Value& base, Value* out) {
    const RuleSet& rs = *node->rules;
    if (rs.kind == RuleKind::Function) {
      *out = Value();
      return true;
    }
    if (!ruleSetValue(rs, out)) return false;
    // Rules at p and rules below it, such as p.q, both contribute to data.p. Merging applies to an
    // object or an undefined result; any other value of p stands alone, and what lies below is not
    // looked at.
    if (node->hasRulesBelow && (out->IsObject() || !out->defined())) {
      Value extra;
      if (!materialize(node, base, &extra)) return false;
      if (!out->defined()) {
        if (!extra.Members().empty()) *out = extra;
        return true;
      }
      Value merged;
      // Below the keys of the rules' heads are the rules' own values, which do not merge.
      int depth = rs.keyed && !rs.rules.empty()
                      ? static_cast<int>(rs.rules[0]->head.size() - rs.rules[0]->keyStart)
                      : 0;
      // depth is the number of keys in the rule's head, so p[x] := v has 1: the first level of
      // keys merges, and a key present on both sides must have equal values.
      if (!mergeValues(*out, extra, &merged, depth, rs.kind == RuleKind::MultiValue))
        return conflict("object keys must be unique", rs.rules.empty() ? Loc{} : rs.rules[0]->loc);
      *out = std::move(merged);
    }
    return true;
  }

  // Deep merge of the values that rules at overlapping paths produce; false on a conflict.
  static bool mergeValues(const Value& a, const Value& b, Value* out, int depth, bool multi) {
    // depth counts the object levels that may still merge. At 0 both sides must be equal, except
    // that sets of multi-value rules are joined. With depth 1, {"a": 1} and {"b": 2} give both
    // keys, while {"a": 1} and {"a": 2} conflict.
    if (depth <= 0 && !(multi && a.IsSet() && b.IsSet())) {
      if (!(a == b)) return false;
      *out = a;
      return true;
    }
    if (a.IsObject() && b.IsObject()) {
      MemberList m = a.Members();
      for (const auto& [k, v] : b.Members()) {
        bool found = false;
        for (auto& e : m) {
          if (e.first == k) {
            found = true;
            Value sub;
            if (!mergeValues(e.second, v, &sub, depth - 1, multi)) return false;
            e.second = sub;
          }
        }
        if (!found) m.emplace_back(k, v);
      }
      *out = Value::Object(std::move(m));
      return true;
    }
    if (a.IsSet() && b.IsSet()) {
      ValueList items = a.Items();
      items.insert(items.end(), b.Items().begin(), b.Items().end());
      *out = Value::Set(std::move(items));
      return true;
    }
    if (a == b) {
      *out = a;
      return true;
    }
    return false;
  }

  // --- rules ---------------------------------------------------------------
  bool ruleSetValue(const RuleSet& rs, Value* out) {
    // Prepared constants do not depend on the input, so `with input` leaves them valid. Replaced
    // data or functions may change them, hence the two checks. constKnown is still empty while
    // precompute runs.
    if (!prog_.constKnown.empty() && prog_.constKnown[rs.index] && dataOverrides_.empty() &&
        funcOverrides_.empty()) {
      *out = prog_.constValues[rs.index];
      return true;
    }
    // 0 means not computed, 1 being computed, 2 done. Meeting a 1 means the rule set was reached
    // again from its own evaluation.
    std::uint8_t& st = cacheState_[rs.index];
    if (st == 2) {
      *out = cacheVal_[rs.index];
      return true;
    }
    if (st == 1) {
      return fail(MakeError("rego_recursion_error", "rule " + rs.name + " is recursive"));
    }
    st = 1;
    Value v;
    bool ok = rs.keyed
                  ? keyedValue(rs, &v)
                  : (rs.kind == RuleKind::MultiValue ? setValue(rs, &v) : completeValue(rs, &v));
    // Nothing computed after an error is kept: a stopped sort may have left values undefined.
    if (!ok || err_) {
      // Back to 0, because precompute clears err_ and goes on with the same caches; a 1 left here
      // would be reported as recursion when another rule set uses this one.
      cacheState_[rs.index] = 0;
      return false;
    }
    cacheState_[rs.index] = 2;
    cacheVal_[rs.index] = v;
    *out = std::move(v);
    return true;
  }

  // Evaluates a rule's body (and else branches) and hands each value to onValue.
  bool ruleValues(const Rule& r, int slots, KV onValue) {
    // An else branch is tried when the one before it gave no value, and it gets a fresh frame.
    // False tells the caller to stop, be it for an error or because onValue has what it needs.
    for (const Rule* e = &r; e; e = e->elseRule.get()) {
      bool produced = false;
      std::size_t saved = pushFrame(slots);
      bool cont = evalBody(e->body, 0, [&]() {
        return evalTerm(*e->value, [&](const Value& v) {
          produced = true;
          return onValue(v);
        });
      });
      popFrame(saved);
      if (err_) return false;
      if (!cont) return false;
      if (produced) break;
    }
    return true;
  }

  // Calls f(rule) for the rules of rs that may hold, in order, while it returns true.
  template <class F>
  void forCandidates(const RuleSet& rs, F&& f) {
    const RuleIndex* idx = rs.ruleIndex.get();
    // A replaced built-in could change what the keyed comparisons mean.
    if (!idx || !funcOverrides_.empty()) {
      for (const RulePtr& r : rs.rules) {
        if (!f(*r)) return;
      }
      return;
    }
    // One sorted list of positions per level and the unkeyed rules, merged.
    using Span = std::pair<const std::uint32_t*, const std::uint32_t*>;
    std::array<Span, RuleIndex::kMaxLevels + 1> lists{};
    std::size_t n = 0;
    for (const RuleIndex::Level& level : idx->levels) {
      // Follows the level's path into the current input, replacements by `with` included. If the
      // path ends early or the value has no entry, the rules keyed on it are skipped without being
      // evaluated.
      const Value* v = &input_;
      for (const Value& key : level.path) {
        v = v->IsObject() ? v->Find(key) : nullptr;
        if (!v) break;
      }
      const std::vector<std::uint32_t>* hit = v ? level.Find(*v) : nullptr;
      if (hit) lists[n++] = {hit->data(), hit->data() + hit->size()};
    }
    lists[n++] = {idx->always.data(), idx->always.data() + idx->always.size()};
    while (true) {
      // Takes the smallest position at the head of any list, so rules run in their written order:
      // lists {0, 4} and {1, 5} give 0, 1, 4, 5. A position held by two lists would be visited
      // twice.
      std::size_t best = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (lists[i].first != lists[i].second &&
            (best == n || *lists[i].first < *lists[best].first))
          best = i;
      }
      if (best == n) return;
      if (!f(*rs.rules[*lists[best].first++])) return;
    }
  }

  bool completeValue(const RuleSet& rs, Value* out) {
    Value result;
    const Rule* first = nullptr;
    // Without constantTrue all candidates run, as those that hold must agree on the value. With it
    // the first value settles the matter: the false returned then ends the search while err_ stays
    // unset, which is how the check below tells it from a failure.
    forCandidates(rs, [&](const Rule& r) {
      bool cont = ruleValues(r, r.slots, [&](const Value& v) {
        if (result.defined() && !(result == v)) {
          return conflict("complete rules must not produce multiple outputs", r.loc);
        }
        if (!first) first = &r;
        result = v;
        return !rs.constantTrue;
      });
      return !err_ && cont;
    });
    if (err_) return false;
    // The default applies when no rule gave a value; a rule that gave false has a value and keeps
    // it.
    if (!result.defined() && !defaultValue(rs, &result)) return false;
    *out = std::move(result);
    return true;
  }

  // The value of the rule set's default rule into *out, if it has one; false on an error.
  bool defaultValue(const RuleSet& rs, Value* out) {
    if (!rs.defaultRule) return true;
    // The rules' frames are gone by now, so the default's value gets one of its own. Its first
    // value ends the search, so the result of evalTerm says nothing and err_ is what counts.
    std::size_t saved = pushFrame(rs.defaultRule->slots);
    evalTerm(*rs.defaultRule->value, [&](const Value& v) {
      *out = v;
      return false;
    });
    popFrame(saved);
    return !err_;
  }

  bool setValue(const RuleSet& rs, Value* out) {
    // Every solution adds a member, and rules cannot conflict with each other. If none holds, the
    // result is the empty set, not undefined.
    ValueList members;
    forCandidates(rs, [&](const Rule& r) {
      std::size_t saved = pushFrame(r.slots);
      evalBody(r.body, 0, [&]() {
        return evalTerm(*r.member, [&](const Value& v) {
          members.push_back(v);
          return true;
        });
      });
      popFrame(saved);
      return !err_;
    });
    if (err_) return false;
    *out = Value::Set(std::move(members));
    return true;
  }

  struct Entry {
    std::vector<Value> keys;
    Value value;
    const Rule* rule;
  };

  // Works in three steps: collect an entry per solution, sort by keys so that equal keys and equal
  // prefixes become neighbours, then nest the entries into objects. The rule index is not used
  // here, so all rules run.
  bool keyedValue(const RuleSet& rs, Value* out) {
    std::vector<Entry> entries;
    for (const RulePtr& r : rs.rules) {
      std::size_t saved = pushFrame(r->slots);
      std::vector<Value> keys(r->head.size() - r->keyStart);
      for (const Rule* e = r.get(); e; e = e->elseRule.get()) {
        bool produced = false;
        evalBody(e->body, 0, [&]() {
          return evalKeys(*e, e->keyStart, keys, [&]() {
            const Term& vt = rs.kind == RuleKind::MultiValue ? *e->member : *e->value;
            return evalTerm(vt, [&](const Value& v) {
              produced = true;
              // The entry copies keys, because evalKeys writes over the same vector for the next
              // solution.
              entries.push_back(Entry{keys, v, e});
              return true;
            });
          });
        });
        if (err_ || produced) break;
      }
      popFrame(saved);
      if (err_) return false;
    }
    bool multi = rs.kind == RuleKind::MultiValue;
    if (!InterruptibleStableSort(entries,
                                 [](const Entry& a, const Entry& b) { return a.keys < b.keys; }))
      return false;  // stopSort recorded the error
    // Conflicts: the same keys with different values.
    if (!multi) {
      for (std::size_t i = 1; i < entries.size(); ++i) {
        // Neighbours suffice after the sort, as equal keys sit together. The sort is stable and
        // keeps rule order among them, so the error is located at the later rule.
        if (entries[i].keys == entries[i - 1].keys && !(entries[i].value == entries[i - 1].value)) {
          return conflict("object keys must be unique", entries[i].rule->loc);
        }
      }
    }
    // A keyed rule set without entries is an empty object, not undefined. buildNested also relies
    // on at least one entry, as it reads es[from].
    if (entries.empty()) {
      *out = Value::EmptyObject();
      return true;
    }
    Value v;
    if (!buildNested(entries, 0, entries.size(), 0, multi, &v)) return false;
    *out = std::move(v);
    return true;
  }

  // Builds the value for the entries [from, to), which share their first `depth` keys and must be
  // sorted, since a group is a run of neighbours. Keys [a, x], [a, y] and [b, x] with values 1, 2
  // and 3 split at depth 0 into [0, 2) and [2, 3) and give {"a": {"x": 1, "y": 2}, "b": {"x": 3}}.
  bool buildNested(const std::vector<Entry>& es, std::size_t from, std::size_t to,
                   std::size_t depth, bool multi, Value* out) {
    if (depth == es[from].keys.size()) {
      // The keys are used up. A multi-value rule collects the range into a set; otherwise
      // keyedValue has checked that values under equal keys agree, so the first will do.
      if (multi) {
        ValueList members;
        for (std::size_t i = from; i < to; ++i) members.push_back(es[i].value);
        *out = Value::Set(std::move(members));
      } else {
        *out = es[from].value;
      }
      return true;
    }
    MemberList members;
    std::size_t i = from;
    while (i < to) {
      std::size_t j = i + 1;
      while (j < to && es[j].keys[depth] == es[i].keys[depth]) ++j;
      // A prefix that is also a complete key conflicts with deeper keys.
      bool leafHere = false;
      for (std::size_t x = i; x < j; ++x) leafHere = leafHere || es[x].keys.size() == depth + 1;
      bool deeper = false;
      for (std::size_t x = i; x < j; ++x) deeper = deeper || es[x].keys.size() > depth + 1;
      if (leafHere && deeper && !multi)
        return conflict("object keys must be unique", es[i].rule->loc);
      Value child;
      if (!buildNested(es, i, j, depth + 1, multi, &child)) return false;
      members.emplace_back(es[i].keys[depth], child);
      i = j;
    }
    *out = Value::Object(std::move(members));
    return true;
  }

  bool evalKeys(const Rule& r, std::size_t i, std::vector<Value>& keys, K k) {
    if (i == r.head.size()) return k();
    return evalTerm(*r.head[i], [&](const Value& v) {
      keys[i - r.keyStart] = v;
      return evalKeys(r, i + 1, keys, k);
    });
  }

  // --- calls ---------------------------------------------------------------
  bool evalCall(const Term& t, KV k) {
    std::size_t n = t.items.size();
    bool out = hasOutputArg(t);
    std::size_t nargs = out ? n - 1 : n;
    // Up to four arguments need no allocation. args points at the buffer in use, which all
    // solutions share, each writing over the last.
    Value small[4];
    std::vector<Value> big;
    Value* args = small;
    if (nargs > 4) {
      big.resize(nargs);
      args = big.data();
    }
    return evalArgs(t, 0, nargs, args, [&]() {
      Value result;
      if (!invoke(t, t.builtin, t.func, std::span<const Value>(args, nargs), &result)) return false;
      if (!result.defined()) return true;
      // A relation returns a collection in which each item is a solution of its own, so k and the
      // output argument see the items one by one.
      if (t.builtin && t.builtin->relation && !t.func) {
        for (const Value& item : result.Items()) {
          bool c = out ? unify(*t.items[n - 1], item, [&]() { return k(item); }) : k(item);
          if (!c) return false;
        }
        return true;
      }
      // unify binds a free output argument and compares one that has a value, so f(1, 3) for a
      // one-argument f tests whether f(1) is 3.
      if (out) return unify(*t.items[n - 1], result, [&]() { return k(result); });
      return k(result);
    });
  }

  bool evalArgs(const Term& t, std::size_t i, std::size_t n, Value* args, K k) {
    if (i == n) return k();
    const Term& a = *t.items[i];
    if (a.kind == TermKind::Var && !slot(a.slot).defined()) {
      // Bound by a later argument (x == xs[x]): evaluate the others first.
      return evalArgs(t, i + 1, n, args, [&]() {
        // Read inside the continuation, while bindings made by later arguments are in place. If
        // the variable is still unbound, nothing in the call could bind it.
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

  // True with an undefined result means that the call has no value; false means that err_ is set.
  // The newest matching override wins.
  bool invoke(const Term& t, const Builtin* bi, const RuleSet* fn, std::span<const Value> args,
              Value* result) {
    if (!funcOverrides_.empty()) {
      for (auto it = funcOverrides_.rbegin(); it != funcOverrides_.rend(); ++it) {
        if ((bi && it->builtin == bi) || (fn && it->func == fn)) {
          if (it->valueBuiltin || it->valueFunc) {
            FuncOverride o = *it;
            // Avoid replacing the replacement with itself.
            std::vector<FuncOverride> saved = funcOverrides_;
            // Turns the reverse iterator into a forward index: with three overrides and `it` at
            // the newest, rend - it is 3 and the index 2. With the entry gone, a replacement that
            // calls the original function reaches it and is not sent back to itself.
            funcOverrides_.erase(funcOverrides_.begin() + (funcOverrides_.rend() - it - 1));
            bool r = invoke(t, o.valueBuiltin, o.valueFunc, args, result);
            funcOverrides_ = std::move(saved);
            return r;
          }
          *result = it->value;
          return true;
        }
      }
    }
    if (fn) return callFunction(*fn, args, result);
    errors::Err e = bi->fn(bctx_, args, result);
    if (e) {
      *result = Value();
      // The error is made anew with the line of the call, which the built-in's own error does not
      // carry. Other error types, such as the end of the call, pass unchanged.
      if (const auto* re = errors::Find<RegoError>(e)) {
        e = MakeError(re->code(), re->msg(), lineOf(t.loc));
      }
      // Unless strict, a built-in's error makes the call undefined and the search goes on.
      // Conflicts and the end of the call are exceptions, as hiding them would give a wrong or
      // partial answer.
      if (opts_.strictBuiltinErrors || IsHalt(e)) return fail(e);
      return true;
    }
    return true;
  }

  // Errors that end the evaluation even when built-in errors are not strict: conflicts,
  // and the end of the call itself.
  static bool IsHalt(const errors::Err& e) {
    if (errors::Is(e, ErrCanceled) || errors::Is(e, ErrContextDeadlineExceeded)) return true;
    const auto* re = errors::Find<RegoError>(e);
    return re && re->code() == "eval_conflict_error";
  }

  // Rules run in order, and all that match must agree on the result. Unlike the values of rule
  // sets, results are not cached, so the same call made twice runs twice.
  bool callFunction(const RuleSet& rs, std::span<const Value> args, Value* out) {
    Value result;
    for (const RulePtr& r : rs.rules) {
      for (const Rule* e = r.get(); e; e = e->elseRule.get()) {
        bool produced = false;
        std::size_t saved = pushFrame(r->slots);
        // The nesting order matters: pattern arguments bind variables that the body uses, deferred
        // ones read variables that the body bound, and the value comes last.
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
                // The search goes on after a value, so that a second, different one is found and
                // reported as a conflict.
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

  // Arguments that are patterns bind before the body; others (templates, calls) may use
  // variables of the body and are compared after it.
  static bool patternArg(const Term& t) {
    return t.kind == TermKind::Var || t.kind == TermKind::Scalar || t.kind == TermKind::Array ||
           t.kind == TermKind::Object;
  }
  // Skipped positions keep their index, so evalDeferredArgs can pick up exactly those left out
  // here; together the two cover each argument once.
  bool evalFnArgs(const Rule& r, std::span<const Value> args, std::size_t i, K k) {
    if (i == r.args.size()) return k();
    if (!patternArg(*r.args[i])) return evalFnArgs(r, args, i + 1, k);
    return unify(*r.args[i], args[i], [&]() { return evalFnArgs(r, args, i + 1, k); });
  }
  bool evalDeferredArgs(const Rule& r, std::span<const Value> args, std::size_t i, K k) {
    if (i == r.args.size()) return k();
    if (patternArg(*r.args[i])) return evalDeferredArgs(r, args, i + 1, k);
    return unify(*r.args[i], args[i], [&]() { return evalDeferredArgs(r, args, i + 1, k); });
  }

  const Program& prog_;
  const Value& data_;
  const Context& ctx_;
  Value input_;
  const EvalOptions& opts_;
  BuiltinContext bctx_;
  errors::Err err_;
  std::uint64_t steps_ = 0;
  std::uint64_t members_ = 0;             // iterated, for nextMember()
  std::uint64_t stepLimit_ = UINT64_MAX;  // bounded only while preparing
  std::vector<Value>& stack_;
  std::size_t base_ = 0;
  std::vector<Value>& cacheVal_;
  std::vector<std::uint8_t>& cacheState_;
  // Each entry is a path below data, without the root itself, and its replacement; the newest are
  // at the end.
  std::vector<std::pair<std::vector<Value>, Value>> dataOverrides_;
  std::vector<FuncOverride> funcOverrides_;
  std::vector<Value> path_;
  // Declared last, so that it is built after the members stopSort uses and destroyed before them.
  SortInterrupt sortStop_{&Evaluator::stopSort, this};
};

}  // namespace

errors::Err MakeError(std::string code, std::string msg, std::string loc) {
  return errors::Err(std::make_shared<RegoError>(std::move(code), std::move(msg), std::move(loc)));
}

const Value* Bindings::Get(std::string_view name) const {
  // Null means the variable has no value in this solution, as run leaves undefined ones out. The
  // pointer leads into vars and lasts while that vector is unchanged.
  for (const auto& [n, v] : vars) {
    if (n == name) return &v;
  }
  return nullptr;
}

errors::Result<ResultSet> PreparedQuery::Eval(const Context& ctx, const Value& input,
                                              const EvalOptions& options) const {
  if (!program_) return {ResultSet{}, errors::New("rego: query is not prepared")};
  // Asked here too, because tick first looks at the context at step 1024; a short query on an
  // ended call would otherwise still give an answer.
  if (ctx.Done()) return {ResultSet{}, ctx.Err()};
  // Nothing thrown below (allocation failures, conversions of absurd numbers) may cross
  // the engine's edge.
  try {
    Evaluator ev(*program_, ctx, input, options);
    return ev.run();
  } catch (const std::exception& e) {
    return {ResultSet{}, errors::New(std::string("rego: evaluation failed: ") + e.what())};
  }
}

// The order of the steps matters: constants are computed from the compiled rules and the data, and
// pinning waits until all values are in place. The function-level try turns standard exceptions
// from any step into an error.
errors::Result<PreparedQuery> Prepare(
    const std::vector<std::pair<std::string, std::string>>& modules, const std::string& query,
    const PrepareOptions& options) try {
  if (errors::Err e = options.builtins.Check()) return {PreparedQuery{}, e};
  CompileOptions co;
  co.v0 = options.v0;
  co.builtins = options.builtins;
  auto prog = Compile(modules, query, co);
  if (prog.err) return {PreparedQuery{}, prog.err};
  std::shared_ptr<Program> p = std::move(prog.value);
  // The program owns a private copy of the data, as its values get pinned.
  p->data = options.data.IsObject() ? DeepCopy(options.data) : Value::EmptyObject();
  {
    // Constants that take longer than this are left to the evaluations, which run under
    // their calls' deadlines, rather than stalling the preparation.
    const Context budget = Context().WithDeadline(Context::Clock::now() + std::chrono::seconds(1));
    EvalOptions eo;
    // Strict, so that a value that hides a built-in error is not kept.
    eo.strictBuiltinErrors = true;
    Evaluator ev(*p, budget, Value(), eo);
    // Kept outside the program while precompute runs, because ruleSetValue takes a filled
    // constKnown as finished and reads constValues by it.
    std::vector<Value> values;
    std::vector<std::uint8_t> known;
    ev.precompute(&values, &known);
    p->constValues = std::move(values);
    p->constKnown = std::move(known);
  }
  p->Pin();
  PreparedQuery q;
  q.program_ = std::move(p);
  return {std::move(q), nullptr};
} catch (const std::exception& e) {
  return {PreparedQuery{}, errors::New(std::string("rego: prepare failed: ") + e.what())};
}

}  // namespace tester::rego
