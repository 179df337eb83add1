// `with`: the input, data and functions replaced for one expression.
#include "internal/lib/rego/eval/evaluator.h"

namespace tester::rego::eval {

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

bool Evaluator::evalWith(const Expr& e, std::size_t, K k) {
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
    if (!got) return true;
  }
  Value savedInput = input_;
  std::size_t savedData = dataOverrides_.size(), savedFunc = funcOverrides_.size();
  std::vector<Value> savedCache = std::move(cacheVal_);
  std::vector<std::uint8_t> savedState = std::move(cacheState_);
  auto install = [&]() {
    for (std::size_t i = 0; i < e.withs.size(); ++i) {
      const With& w = e.withs[i];
      switch (w.kind) {
        case WithKind::Input:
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
    cacheState_.assign(prog_.ruleSets.size(), kNotCached);
  };
  std::vector<Value> innerCache;
  std::vector<std::uint8_t> innerState;
  Value innerInput;
  auto uninstall = [&]() {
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
  uninstall();
  return r;
}

}  // namespace tester::rego::eval
