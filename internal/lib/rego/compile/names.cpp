// Scopes, local variables and their frame slots, and the global names (rules, imports,
// input and data) that local names may shadow.
#include <functional>

#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {

int Compiler::newSlot(const std::string& name, Scope& s) {
  int slot = static_cast<int>(slotNames_->size());
  slotNames_->push_back(name);
  slotDepth_.push_back(s.depth);
  return slot;
}

int Compiler::declareSeen(const std::string& name, Scope& s) {
  int slot = declare(name, s);
  seen_.insert(slot);
  return slot;
}

int Compiler::declare(const std::string& name, Scope& s) {
  int slot = newSlot(name, s);
  if (name != "_") s.vars[name] = slot;
  return slot;
}

bool Compiler::isGlobalName(const std::string& name) const {
  if (name == "input" || name == "data") return true;
  if (mod_) {
    for (const Import& im : mod_->imports) {
      if (importName(im) == name) return true;
    }
    auto it = pkgNames_.find(pkgPaths_.at(mod_));
    if (it != pkgNames_.end() && it->second.count(name)) return true;
  }
  return false;
}

std::string Compiler::importName(const Import& im) {
  if (!im.alias.empty()) return im.alias;
  if (im.path[0] == "future" || im.path[0] == "rego") return "";
  return im.path.back();
}

std::vector<TermPtr> Compiler::globalRef(const std::string& name, const Loc& loc) const {
  auto mk = [&](const std::string& s) {
    auto t = std::make_shared<Term>();
    t->value = Value::String(s);
    t->loc = loc;
    return t;
  };
  auto var = [&](const std::string& s) {
    auto t = std::make_shared<Term>();
    t->kind = TermKind::Var;
    t->name = s;
    t->loc = loc;
    return t;
  };
  std::vector<TermPtr> out;
  if (name == "input" || name == "data") {
    out.push_back(var(name));
    return out;
  }
  if (!mod_) return out;
  for (const Import& im : mod_->imports) {
    if (importName(im) == name) {
      out.push_back(var(im.path[0]));
      for (std::size_t i = 1; i < im.path.size(); ++i) out.push_back(mk(im.path[i]));
      return out;
    }
  }
  auto it = pkgNames_.find(pkgPaths_.at(mod_));
  if (it != pkgNames_.end() && it->second.count(name)) {
    out.push_back(var("data"));
    for (const Value& v : pkgPaths_.at(mod_)) out.push_back(mk(v.AsString()));
    out.push_back(mk(name));
  }
  return out;
}

void Compiler::prepass(const Body& body, Scope& s) {
  std::function<void(const TermPtr&)> walk = [&](const TermPtr& t) {
    if (!t) return;
    switch (t->kind) {
      case TermKind::Var:
        if (t->name != "_" && t->slot < 0 && !isGlobalName(t->name)) {
          int outer = s.lookup(t->name);
          // In a nested body, an enclosing variable not met yet is a new local here.
          if (outer < 0 || (s.parent && !seen_.count(outer) && !s.vars.count(t->name)))
            declare(t->name, s);
        }
        return;
      case TermKind::Ref:
        if (t->items[0]->kind == TermKind::Var) {
          for (std::size_t i = 1; i < t->items.size(); ++i) walk(t->items[i]);
          walk(t->items[0]);
        } else {
          for (auto& i : t->items) walk(i);
        }
        return;
      case TermKind::Array:
      case TermKind::Set:
      case TermKind::Call:
      case TermKind::Template:
        for (auto& i : t->items) walk(i);
        return;
      case TermKind::Object:
        for (auto& [k, v] : t->pairs) {
          walk(k);
          walk(v);
        }
        return;
      default:
        return;
    }
  };
  for (const Expr& e : body) {
    switch (e.kind) {
      case ExprKind::Term:
      case ExprKind::Unify:
        for (auto& t : e.terms) walk(t);
        break;
      case ExprKind::Assign:
        walk(e.terms[1]);
        break;
      case ExprKind::SomeIn:
      case ExprKind::Every:
        walk(e.terms[2]);
        break;
      case ExprKind::SomeDecl:
      case ExprKind::And:
      case ExprKind::Or:
        break;
    }
    for (const With& w : e.withs) {
      if (functionValueName(w.value, s).empty()) walk(w.value);
    }
  }
}

void Compiler::declarePattern(const TermPtr& t, Scope& s) {
  if (!t) return;
  switch (t->kind) {
    case TermKind::Var:
      t->slot = declareSeen(t->name, s);
      return;
    case TermKind::Array:
      for (auto& i : t->items) declarePattern(i, s);
      return;
    case TermKind::Object:
      for (auto& [k, v] : t->pairs) declarePattern(v, s);
      return;
    default:
      return;
  }
}

std::vector<int> Compiler::freeSlotsOf(const TermPtr& t, int depth, std::size_t) {
  std::set<int> used;
  collectSlots(t, used);
  std::vector<int> out;
  for (int slot : used) {
    if (slotDepth_[static_cast<std::size_t>(slot)] < depth) out.push_back(slot);
  }
  return out;
}

void Compiler::collectSlots(const TermPtr& t, std::set<int>& out) {
  if (!t) return;
  if (t->kind == TermKind::Var && t->slot >= 0) out.insert(t->slot);
  for (auto& i : t->items) collectSlots(i, out);
  for (auto& [k, v] : t->pairs) {
    collectSlots(k, out);
    collectSlots(v, out);
  }
  collectSlots(t->key, out);
  collectSlots(t->val, out);
  for (int f : t->freeSlots) out.insert(f);
  if (t->body) collectBodySlots(*t->body, out);
}

void Compiler::collectBodySlots(const Body& b, std::set<int>& out) {
  for (const Expr& e : b) {
    for (auto& t : e.terms) collectSlots(t, out);
    if (e.body) collectBodySlots(*e.body, out);
    for (const BodyPtr& op : e.operands) collectBodySlots(*op, out);
    for (const With& w : e.withs) collectSlots(w.value, out);
  }
}

}  // namespace tester::rego::compile
