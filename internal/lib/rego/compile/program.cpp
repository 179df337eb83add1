// What a Program holds: pinning its constants for the evaluations and releasing them.
#include <atomic>
#include <functional>

#include "internal/lib/rego/compile/compiler.h"

namespace tester::rego {

namespace {

void ForEachTermValue(const TermPtr& t, const std::function<void(const Value&)>& f);
void ForEachBodyValue(const Body& b, const std::function<void(const Value&)>& f) {
  for (const Expr& e : b) {
    for (auto& t : e.terms) ForEachTermValue(t, f);
    if (e.body) ForEachBodyValue(*e.body, f);
    for (const BodyPtr& op : e.operands) ForEachBodyValue(*op, f);
    for (const With& w : e.withs) {
      ForEachTermValue(w.target, f);
      ForEachTermValue(w.value, f);
      for (const Value& v : w.path) f(v);
    }
  }
}
void ForEachTermValue(const TermPtr& t, const std::function<void(const Value&)>& f) {
  if (!t) return;
  f(t->value);
  for (auto& i : t->items) ForEachTermValue(i, f);
  for (auto& [k, v] : t->pairs) {
    ForEachTermValue(k, f);
    ForEachTermValue(v, f);
  }
  ForEachTermValue(t->key, f);
  ForEachTermValue(t->val, f);
  if (t->body) ForEachBodyValue(*t->body, f);
}
void ForEachRuleValue(const Rule& r, const std::function<void(const Value&)>& f) {
  for (const Rule* e = &r; e; e = e->elseRule.get()) {
    for (auto& h : e->head) ForEachTermValue(h, f);
    f(e->annotations);
    for (auto& a : e->args) ForEachTermValue(a, f);
    ForEachTermValue(e->value, f);
    ForEachTermValue(e->member, f);
    ForEachBodyValue(e->body, f);
  }
}
void ForEachNodeValue(const DataNode& n, const std::function<void(const Value&)>& f) {
  for (const auto& [k, c] : n.children) {
    f(k);
    ForEachNodeValue(*c, f);
  }
}

}  // namespace

void Program::setPinned(bool pinned) {
  auto f = [pinned](const Value& v) { SetPinned(v, pinned); };
  for (const Module& m : modules) {
    for (const RulePtr& r : m.rules) ForEachRuleValue(*r, f);
    f(m.annotations);
  }
  for (const auto& rs : ruleSets) {
    for (const Value& v : rs->path) f(v);
    if (rs->ruleIndex) {
      for (const auto& level : rs->ruleIndex->levels) {
        for (const Value& v : level.path) f(v);
        for (const auto& [v, list] : level.keyed) f(v);
      }
    }
  }
  ForEachNodeValue(root, f);
  ForEachBodyValue(query.body, f);
  f(data);
  for (const Value& v : constValues) f(v);
}

std::uint64_t Program::NextId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void Program::Pin() {
  setPinned(true);
  pinned_ = true;
}

Program::~Program() {
  if (pinned_) setPinned(false);
}

}  // namespace tester::rego
