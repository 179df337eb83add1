// The query's evaluation, the constants computed while preparing, and the entry points.
#include "internal/lib/rego/eval/evaluator.h"

#include <chrono>

namespace tester::rego {
namespace eval {

void Evaluator::precompute(std::vector<Value>* values, std::vector<std::uint8_t>* known) {
  values->assign(prog_.ruleSets.size(), Value());
  known->assign(prog_.ruleSets.size(), 0);
  // Expensive constants are left to the evaluations rather than stalling the preparation.
  stepLimit_ = 1u << 20;
  for (const auto& rs : prog_.ruleSets) {
    if (rs->dynamic || rs->kind == RuleKind::Function) continue;
    Value v;
    steps_ = 0;
    if (ruleSetValue(*rs, &v)) {
      (*values)[rs->index] = v;
      (*known)[rs->index] = 1;
    }
    err_ = nullptr;  // the evaluation will report it
  }
}

errors::Result<ResultSet> Evaluator::run() {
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
  if (opts_.failedAt) {
    opts_.failedAt->clear();
    if (furthestBody_) {
      const Loc& l = (*furthestBody_)[furthestIndex_].loc;
      *opts_.failedAt = (l.file ? *l.file : std::string("query")) + ":" + std::to_string(l.line);
    }
  }
  if (err_) return {ResultSet{}, err_};
  return {std::move(rs), nullptr};
}

}  // namespace eval

const Value* Bindings::Get(std::string_view name) const {
  for (const auto& [n, v] : vars) {
    if (n == name) return &v;
  }
  return nullptr;
}

errors::Result<ResultSet> PreparedQuery::Eval(const Context& ctx, const Value& input,
                                              const EvalOptions& options) const {
  if (!program_) return {ResultSet{}, errors::New("rego: query is not prepared")};
  if (ctx.Done()) return {ResultSet{}, ctx.Err()};
  // Nothing thrown below (allocation failures, conversions of absurd numbers) may cross
  // the engine's edge.
  try {
    eval::Evaluator ev(*program_, ctx, input, options);
    return ev.run();
  } catch (const std::exception& e) {
    return {ResultSet{}, errors::New(std::string("rego: evaluation failed: ") + e.what())};
  }
}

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
    eval::Evaluator ev(*p, budget, Value(), eo);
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
