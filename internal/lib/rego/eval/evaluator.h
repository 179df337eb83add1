// The evaluator: top-down, depth first, with unification and backtracking.
//
// Every generator takes a continuation; a continuation returns false to stop the search
// (either because the caller has what it needs or because err_ is set). Variables live in
// frames on one value stack; a rule or function body gets a frame of its own and is always
// evaluated to completion before its caller goes on, so frames are strictly nested.
//
// One Evaluator per evaluation, on one thread; it only reads its Program. Errors are
// RegoErrors (errors.h) of codes "eval_*" or the call context's own error, kept in err_
// once the search stops.
//
// Where each part lives: evaluator.cpp the query, the constants computed while preparing
// and the entry points (rego.h), body.cpp bodies and expressions, with.cpp `with`,
// terms.cpp terms, unify.cpp unification, refs.cpp references into values, data.cpp
// references into data (the tree of rules merged with the base document), rules.cpp the
// values of rule sets, reuse.h the values kept from one evaluation to the next, calls.cpp
// calls of built-in and user functions.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/compile/compiler.h"
#include "internal/lib/rego/errors.h"
#include "internal/lib/rego/rego.h"
#include "internal/lib/rego/value.h"

namespace tester::rego::eval {

// A non-owning reference to a callable; cheap to pass down the recursion.
template <class Sig>
class FnRef;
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

struct FuncOverride {
  const Builtin* builtin;
  const RuleSet* func;
  Value value;
  const Builtin* valueBuiltin;
  const RuleSet* valueFunc;
};

// base with the value at path (below base) replaced by v, objects made on the way.
Value SetPath(const Value& base, std::span<const Value> path, const Value& v);

// Buffers an evaluation needs, kept per thread so that evaluations do not allocate them
// again and again. An evaluation that finds them in use (nested on the same thread) uses
// buffers of its own.
struct Scratch {
  std::vector<Value> stack;
  std::vector<Value> cacheVal;
  std::vector<std::uint8_t> cacheState;
  bool busy = false;
};

class Evaluator {
 public:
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
    cacheState_.assign(prog.ruleSets.size(), kNotCached);
    bctx_.nowNs = opts.nowNs;  // 0: time.now_ns() reads the clock once, when first called
    bctx_.call = &ctx_;
    bctx_.printEnabled = opts.print;
    stack_.clear();
  }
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
  void precompute(std::vector<Value>* values, std::vector<std::uint8_t>* known);

  errors::Result<ResultSet> run();

 private:
  // --- frames --------------------------------------------------------------
  std::size_t pushFrame(int slots) {
    std::size_t saved = base_;
    base_ = stack_.size();
    stack_.resize(base_ + static_cast<std::size_t>(slots));
    return saved;
  }
  void popFrame(std::size_t saved) {
    stack_.resize(base_);
    base_ = saved;
  }
  Value& slot(int s) { return stack_[base_ + static_cast<std::size_t>(s)]; }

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
    if ((++steps_ & 0x3FF) == 0) {
      if (ctx_.Done()) return fail(ctx_.Err());
      if (steps_ > stepLimit_) return fail(MakeError("eval_cancel_error", "step limit reached"));
    }
    return true;
  }

  // --- bodies and expressions ----------------------------------------------
  bool evalBody(const Body& b, std::size_t i, K k) {
    if (i == b.size()) return k();
    return evalExpr(b[i], [&]() { return evalBody(b, i + 1, k); });
  }

  bool evalExpr(const Expr& e, K k) {
    if (!tick()) return false;
    if (!e.withs.empty()) return evalWith(e, 0, k);
    return evalExprNoWith(e, k);
  }

  bool evalExprNoWith(const Expr& e, K k);

  bool evalExprInner(const Expr& e, K k);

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

  // --- failures (EvalOptions::failedAt) ------------------------------------
  // Watches the bodies of rs (its rules and their else branches).
  void watchRuleSet(const RuleSet& rs);
  // evalBody for a watched body, noting how far it gets.
  bool evalBodyWatched(const Body& b, std::size_t i, K k);
  void noteReached(const Body& b, std::size_t i);

  bool watching_ = false;
  const RuleSet* watchedSet_ = nullptr;
  std::vector<const Body*> watchedBodies_;
  const Body* furthestBody_ = nullptr;  // where a watched body got furthest, not yet passed
  std::size_t furthestIndex_ = 0;

  // --- with ----------------------------------------------------------------
  struct WithState {
    Value input;
    std::size_t dataOverrides = 0;
    std::size_t funcOverrides = 0;
    std::vector<Value> cacheVal;
    std::vector<std::uint8_t> cacheState;
  };

  bool evalWith(const Expr& e, std::size_t, K k);

  // --- terms ---------------------------------------------------------------
  static bool hasOutputArg(const Term& t) {
    if (t.builtin && t.builtin->variadic) return false;
    std::size_t arity = t.func ? t.func->arity : t.builtin->arity;
    return t.items.size() == arity + 1;
  }

  bool evalTerm(const Term& t, KV k);

  bool evalTemplate(const Term& t, std::size_t i, ValueList& vals, K k);

  bool evalItems(const std::vector<TermPtr>& items, std::size_t i, ValueList& vals, K k) {
    if (i == items.size()) return k();
    return evalTerm(*items[i], [&](const Value& v) {
      vals[i] = v;
      return evalItems(items, i + 1, vals, k);
    });
  }

  bool evalPairs(const Term& t, std::size_t i, ValueList& vals, K k);

  // --- unification ---------------------------------------------------------
  // Whether t still has unbound variables in pattern positions.
  bool unboundPattern(const Term& t);

  bool unifyTerms(const Term& a, const Term& b, K k);

  bool unifyPairwise(const Term& a, const Term& b, std::size_t i, K k) {
    if (i == a.items.size()) return k();
    return unifyTerms(*a.items[i], *b.items[i], [&]() { return unifyPairwise(a, b, i + 1, k); });
  }

  bool unifyObjects(const Term& a, const Term& b, std::size_t i, K k);

  bool unify(const Term& p, const Value& v, K k);

  bool unifyArray(const Term& p, const Value& v, std::size_t i, K k) {
    if (i == p.items.size()) return k();
    Value item = v.Items()[i];
    return unify(*p.items[i], item, [&]() { return unifyArray(p, v, i + 1, k); });
  }

  bool unifyObject(const Term& p, const Value& v, std::size_t i, K k);

  // --- references ----------------------------------------------------------
  bool evalRef(const Term& t, KV k);

  bool walkValue(const Value& v, const Term& t, std::size_t i, KV k) {
    return walkValueT<false>(v, t, i, k);
  }
  // walkValue in (part of) the base data document, whose paths are strings: a number
  // names the member whose key is its text, a string of digits an array's index.
  bool walkStored(const Value& v, const Term& t, std::size_t i, KV k);

  template <bool Stored>
  bool walkValueT(const Value& v, const Term& t, std::size_t i, KV k);
  template <bool Stored>
  bool index(const Value& v, const Value& key, const Term& t, std::size_t i, KV k);

  // The key of coll that a reference's key reaches in the base data document.
  static Value StoredKey(const Value& coll, const Value& key);
  static const Value* FindStored(const Value& base, const Value& key) {
    if (key.IsNumber() && base.IsObject()) return base.Find(key.NumberText());
    return base.Find(key);
  }

  // The data tree, fast path (no `with data` in effect).
  bool walkData(const DataNode* node, const Value& base, const Term& t, std::size_t i, KV k);

  bool iterateData(const DataNode* node, const Value& base, const Term& t, std::size_t i, KV k);

  // With `with data...` in effect: track the path and apply the replacements.
  const Value* overrideAt() const {
    for (auto it = dataOverrides_.rbegin(); it != dataOverrides_.rend(); ++it) {
      if (it->first == path_) return &it->second;
    }
    return nullptr;
  }
  Value applyOverridesBelow(Value v) const {
    for (const auto& [path, val] : dataOverrides_) {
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
  bool walkDataSlow(const DataNode* node, const Value& base, const Term& t, std::size_t i, KV k);

  // The value of a subtree without rules of its own: base data merged with its rules.
  bool materialize(const DataNode* node, const Value& base, Value* out);

  // The value of a node that has rules (and maybe more rules below it).
  bool nodeValue(const DataNode* node, const Value& base, Value* out);

  // Deep merge of the values that rules at overlapping paths produce; false on a conflict.
  static bool mergeValues(const Value& a, const Value& b, Value* out, int depth, bool multi);

  // --- rules ---------------------------------------------------------------
  bool ruleSetValue(const RuleSet& rs, Value* out);

  // Reuse of rule set values across evaluations (reuse.h).
  bool reusable(const RuleSet& rs) const;
  // The values of the input at rs's input keys (undefined where there is none).
  void inputKey(const RuleSet& rs, std::array<Value, RuleSet::kMaxInputKeys>& key);
  static std::span<const Value> keyOf(const RuleSet& rs,
                                      const std::array<Value, RuleSet::kMaxInputKeys>& key) {
    return std::span<const Value>(key.data(), rs.inputKeys.size());
  }

  // Evaluates a rule's body (and else branches) and hands each value to onValue.
  bool ruleValues(const Rule& r, int slots, KV onValue);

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

  bool completeValue(const RuleSet& rs, Value* out);

  // The value of the rule set's default rule into *out, if it has one; false on an error.
  bool defaultValue(const RuleSet& rs, Value* out);

  bool setValue(const RuleSet& rs, Value* out);

  struct Entry {
    std::vector<Value> keys;
    Value value;
    const Rule* rule;
  };

  bool keyedValue(const RuleSet& rs, Value* out);

  bool buildNested(const std::vector<Entry>& es, std::size_t from, std::size_t to,
                   std::size_t depth, bool multi, Value* out);

  bool evalKeys(const Rule& r, std::size_t i, std::vector<Value>& keys, K k) {
    if (i == r.head.size()) return k();
    return evalTerm(*r.head[i], [&](const Value& v) {
      keys[i - r.keyStart] = v;
      return evalKeys(r, i + 1, keys, k);
    });
  }

  // --- calls ---------------------------------------------------------------
  bool evalCall(const Term& t, KV k);

  bool evalArgs(const Term& t, std::size_t i, std::size_t n, Value* args, K k);

  bool invoke(const Term& t, const Builtin* bi, const RuleSet* fn, std::span<const Value> args,
              Value* result);

  // Whether `with` replaces the built-in now.
  bool replaced(const Builtin* bi) const {
    for (const FuncOverride& o : funcOverrides_) {
      if (o.builtin == bi) return true;
    }
    return false;
  }

  // Calls the function that replaces another by `with`.
  bool invokeMock(const Term& t, FuncOverride mock, std::span<const Value> args, Value* result);

  // Errors that end the evaluation even when built-in errors are not strict: conflicts,
  // and the end of the call itself.
  static bool IsHalt(const errors::Err& e) {
    if (errors::Is(e, ErrCanceled) || errors::Is(e, ErrContextDeadlineExceeded)) return true;
    const auto* re = errors::Find<RegoError>(e);
    return re && re->code() == "eval_conflict_error";
  }

  bool callFunction(const RuleSet& rs, std::span<const Value> args, Value* out);

  // Arguments that are patterns bind before the body; others (templates, calls) may use
  // variables of the body and are compared after it.
  static bool patternArg(const Term& t) {
    return t.kind == TermKind::Var || t.kind == TermKind::Scalar || t.kind == TermKind::Array ||
           t.kind == TermKind::Object;
  }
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
  // Per rule set, in this evaluation: kNotCached, kBeingEvaluated (a second visit is
  // recursion) or kCached (its value is in cacheVal_).
  enum CacheState : std::uint8_t { kNotCached = 0, kBeingEvaluated = 1, kCached = 2 };
  std::vector<std::uint8_t>& cacheState_;
  std::vector<std::pair<std::vector<Value>, Value>> dataOverrides_;
  std::vector<FuncOverride> funcOverrides_;
  std::vector<Value> path_;
  SortInterrupt sortStop_{&Evaluator::stopSort, this};
};

}  // namespace tester::rego::eval
