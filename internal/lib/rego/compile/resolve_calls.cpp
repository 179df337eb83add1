// Calls bound to built-in or user functions, and the targets and values of `with`.
#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {

// Ties calls and `with` modifiers to what they name: a rule set of the program or a built-in. Both
// resolveCall and resolveWithTarget go through resolveFunctionName, which tries the rule sets in
// sets_ first and falls back to findBuiltin. resolveWith works in a fixed order: it spots a
// built-in used as a value, resolves the value, classifies the target, and looks for a replacement
// function if the target is one. The rule sets must be in sets_ beforehand, or calls to them are
// reported as undefined.
const Builtin* Compiler::findBuiltin(const std::string& name) const {
  const Builtin* b = FindBuiltin(name, builtins_);
  // Built-ins marked v0Only are hidden from v1 code. Inside a module the module's own version
  // decides; without one, v0Query_ does.
  if (b != nullptr && b->v0Only && (mod_ != nullptr ? mod_->v1 : !v0Query_)) return nullptr;
  return b;
}

// At most one of bi and fn is set, and both stay null when nothing matches, so the callers report
// the error. A rule set wins over a built-in of the same name. If the first part is a local
// variable, the rule sets are skipped but the built-ins are still tried.
void Compiler::resolveFunctionName(const std::string& name, const Loc& loc, Scope& s,
                                   const Builtin** bi, const RuleSet** fn) {
  *bi = nullptr;
  *fn = nullptr;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (s.lookup(parts[0]) < 0) {
    auto ref = globalRef(parts[0], loc);
    if (!ref.empty() && ref[0]->name == "data") {
      std::vector<Value> path;
      // The leading `data` is dropped because the keys of sets_ start below it. If globalRef turns
      // lib into data.a.lib, the name lib.f gives the path [a, lib, f].
      for (std::size_t i = 1; i < ref.size(); ++i) path.push_back(ref[i]->value);
      for (std::size_t i = 1; i < parts.size(); ++i) path.push_back(Value::String(parts[i]));
      auto it = sets_.find(path);
      if (it != sets_.end()) {
        *fn = it->second;
        return;
      }
    }
  }
  *bi = findBuiltin(name);
}

void Compiler::resolveCall(Term& t, Scope& s) {
  resolveFunctionName(t.name, t.loc, s, &t.builtin, &t.func);
  if (t.func) {
    if (t.func->kind != RuleKind::Function) {
      Fail(t.loc, "type", t.func->name + " is not a function");
    }
    // One argument beyond the arity is the output: with arity 2, both f(a, b) and f(a, b, out)
    // pass, while 1 or 4 arguments fail. analyzeTerm uses the same count to treat the last
    // argument as a pattern.
    if (t.items.size() != t.func->arity && t.items.size() != t.func->arity + 1) {
      Fail(t.loc, "type",
           "function " + t.func->name + " has arity " + std::to_string(t.func->arity) + ", got " +
               std::to_string(t.items.size()) + " arguments");
    }
    return;
  }
  if (!t.builtin) Fail(t.loc, "type", "undefined function " + t.name);
  if (!t.builtin->variadic && t.items.size() != t.builtin->arity &&
      t.items.size() != t.builtin->arity + 1) {
    Fail(t.loc, "type",
         t.name + ": arity mismatch: expected " + std::to_string(t.builtin->arity) +
             " arguments, got " + std::to_string(t.items.size()));
  }
}

// Works on names alone, since the term is not resolved yet. An empty result means "not a
// built-in"; user functions are left to resolveWithFunctionValue.
std::string Compiler::functionValueName(const TermPtr& v, Scope& s) const {
  std::string name;
  if (v->kind == TermKind::Var) {
    name = v->name;
  } else if (v->kind == TermKind::Ref && v->items[0]->kind == TermKind::Var) {
    name = v->items[0]->name;
    for (std::size_t i = 1; i < v->items.size(); ++i) {
      if (!IsStringScalar(v->items[i])) return "";
      name += "." + v->items[i]->value.AsString();
    }
  } else {
    return "";
  }
  std::string root = name.substr(0, name.find('.'));
  if (s.lookup(root) >= 0) return "";
  if (findBuiltin(name)) return name;
  return "";
}

void Compiler::resolveWith(With& w, Scope& s) {
  std::string fnValue = functionValueName(w.value, s);
  if (!fnValue.empty()) {
    w.valueBuiltin = findBuiltin(fnValue);
    // Null takes the place of the name so that neither resolveTerm nor the safety analysis meets
    // it as a variable. The function itself lives on in valueBuiltin.
    auto null = std::make_shared<Term>();
    null->value = Value::Null();
    null->loc = w.value->loc;
    w.value = null;
  }
  resolveTerm(w.value, s);
  resolveWithTarget(w, s);
  // This step comes last because it reads the slot and root of the resolved value and the kind
  // just given to the target.
  if (w.kind == WithKind::Function) {
    resolveWithFunctionValue(w, fnValue);
  } else if (w.valueBuiltin) {
    Fail(w.loc, "type", "with keyword value must not be a function when the target is not one");
  }
}

void Compiler::resolveWithTarget(With& w, Scope& s) {
  TermPtr target = w.target;
  // A bare name is treated as a reference with one item, so the loops below cover both forms.
  std::vector<TermPtr> items =
      target->kind == TermKind::Var ? std::vector<TermPtr>{target} : target->items;
  if (items[0]->kind != TermKind::Var)
    Fail(w.loc, "type", "with keyword target must be a reference");
  std::string root = items[0]->name;
  std::string dotted = root;
  bool allStrings = true;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (!IsStringScalar(items[i])) {
      allStrings = false;
      break;
    }
    dotted += "." + items[i]->value.AsString();
  }
  // The path leaves out the root and accepts scalars other than strings, so input.a[0] gives [a,
  // 0].
  if (root == "input" || root == "data") {
    w.kind = root == "input" ? WithKind::Input : WithKind::Data;
    for (std::size_t i = 1; i < items.size(); ++i) {
      if (!IsStringScalar(items[i]) && !(items[i]->kind == TermKind::Scalar)) {
        Fail(w.loc, "type", "with keyword target must be a ground reference");
      }
      w.path.push_back(items[i]->value);
    }
    if (root == "data") {
      // A path such as data.t.f may lead to a function, and then the function is replaced rather
      // than a value in the data tree.
      auto it = sets_.find(w.path);
      if (it != sets_.end() && it->second->kind == RuleKind::Function) {
        w.kind = WithKind::Function;
        w.func = it->second;
      }
    }
  } else {
    if (!allStrings) Fail(w.loc, "type", "with keyword target must be a ground reference");
    const Builtin* bi;
    const RuleSet* fn;
    resolveFunctionName(dotted, w.loc, s, &bi, &fn);
    // A name that leads to an ordinary rule is handled as data, at the full path of its rule set.
    if (fn && fn->kind != RuleKind::Function) {
      w.kind = WithKind::Data;
      w.path = fn->path;
    } else if (fn || bi) {
      w.kind = WithKind::Function;
      w.builtin = bi;
      w.func = fn;
    } else {
      Fail(w.loc, "type", "with keyword target " + dotted + " is not a function, input or data");
    }
  }
}

void Compiler::resolveWithFunctionValue(With& w, const std::string& fnValue) {
  // The replacement may name a function.
  const Term& v = *w.value;
  std::string vname;
  if (v.kind == TermKind::Var && v.slot >= 0 &&
      (*slotNames_)[static_cast<std::size_t>(v.slot)] != "_") {
    vname = v.name;
  } else if (v.kind == TermKind::Ref && v.root == RefRoot::Data) {
    std::vector<Value> path;
    bool ok = true;
    // A single step that is not a string, as in data.t[x], rules out a function, because the paths
    // in sets_ are made of strings.
    for (std::size_t i = 1; i < v.items.size(); ++i) {
      if (!IsStringScalar(v.items[i])) ok = false;
      if (ok) path.push_back(v.items[i]->value);
    }
    auto it = ok ? sets_.find(path) : sets_.end();
    if (it != sets_.end() && it->second->kind == RuleKind::Function) w.valueFunc = it->second;
  }
  if (!vname.empty() || (v.kind == TermKind::Ref && v.root == RefRoot::Local)) {
    std::string n = vname;
    if (n.empty()) {
      n = v.items[0]->name;
      for (std::size_t i = 1; i < v.items.size(); ++i) {
        if (IsStringScalar(v.items[i])) n += "." + v.items[i]->value.AsString();
      }
    }
    if (const Builtin* b = findBuiltin(n)) w.valueBuiltin = b;
  }
  // If resolveWith recognised a built-in earlier, w.value is null by now, so the name passed in
  // decides.
  if (!fnValue.empty()) w.valueBuiltin = findBuiltin(fnValue);
}

}  // namespace tester::rego::compile
