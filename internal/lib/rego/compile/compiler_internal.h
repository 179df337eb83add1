// The compiler's state and its passes, shared by the files that hold one pass each.
//
// A Compiler turns the parsed modules of one Program and its query into the program that
// the evaluator runs, in place (see compiler.h for the passes). A compile error throws
// CompileFailure, which never leaves the compile folder: the entry points catch it and
// return its error. One Compiler per program and thread.
//
// Where each pass lives: compiler.cpp the order of the passes and the entry points,
// rule_tree.cpp the tree of rule sets, names.cpp scopes, local variables and global names,
// resolve.cpp the resolution of terms and expressions, resolve_calls.cpp function calls and
// `with`, safety.cpp the safety check and the ordering of bodies, rules.cpp rules, their
// annotations and the query, recursion.cpp recursion and what depends on the input,
// rule_index.cpp the rule index, program.cpp what a Program holds.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "internal/lib/rego/compile/compiler.h"
#include "internal/lib/rego/syntax/ast.h"

namespace tester::rego::compile {

// Thrown inside the compiler only; the entry points turn it into an error value.
struct CompileFailure {
  errors::Err err;  // a "rego_<kind>_error"
};

// Throws a CompileFailure of code "rego_<kind>_error" for msg at loc.
[[noreturn]] void Fail(const Loc& loc, const std::string& kind, const std::string& msg);

// "data.a.b[1]" for messages.
std::string PathName(const std::vector<Value>& path);

bool IsStringScalar(const TermPtr& t);

// Sets Rule::keyStart of r and of its else chain.
void SetKeyStart(Rule& r, std::size_t i);

// The local variables visible at one level of nesting, with the levels around it.
struct Scope {
  std::map<std::string, int> vars;
  Scope* parent = nullptr;
  int depth = 0;
  int lookup(const std::string& name) const {
    for (const Scope* s = this; s; s = s->parent) {
      auto it = s->vars.find(name);
      if (it != s->vars.end()) return it->second;
    }
    return -1;
  }
};

class Compiler {
 public:
  Compiler(Program& p, const BuiltinSelection& builtins, bool v0Query = false)
      : prog_(p), builtins_(builtins), v0Query_(v0Query) {}

  void run();

 private:
  // --- the tree of rules ---------------------------------------------------
  void addModule(Module& m);

  void checkRuleSet(RuleSet& rs);

  // --- rule index ----------------------------------------------------------
  // A ground reference into the input: its path below input.
  static bool inputPath(const TermPtr& t, std::vector<Value>* path);

  struct IndexKey {
    std::vector<Value> path;
    std::vector<Value> values;
  };

  // `input.p == c`, `c == input.p`, `input.p = c` and `input.p in {c1, c2}` at the top of a
  // body, where the rule can only hold when input.p is one of the constants.
  static void indexKeys(const Rule& r, std::vector<IndexKey>* out);

  void buildIndex(RuleSet& rs);

  // --- names ---------------------------------------------------------------
  int newSlot(const std::string& name, Scope& s);
  int declareSeen(const std::string& name, Scope& s);
  int declare(const std::string& name, Scope& s);

  bool isGlobalName(const std::string& name) const;

  static std::string importName(const Import& im);

  // The reference items (root var first) for a global name, or empty.
  std::vector<TermPtr> globalRef(const std::string& name, const Loc& loc) const;

  // Names used at this level of a body that are neither declared nor global.
  void prepass(const Body& body, Scope& s);

  void declarePattern(const TermPtr& t, Scope& s);

  // Resolves the names in t, which may be replaced: a global name by its reference, a
  // constant collection by its value, a call of rego.metadata.* by its constant.
  void resolveTerm(TermPtr& t, Scope& s);
  void resolveVar(TermPtr& t, Scope& s);
  // References get their root: a local, data, input, or another term.
  void resolveRef(TermPtr& t, Scope& s);
  // t with its head replaced by the items of head and its root set (t is copied first).
  static void spliceRefHead(TermPtr& t, std::vector<TermPtr> head, RefRoot root);
  // The constant prefix of a reference on data or input, and its node in the tree of rules.
  void finishRootedRef(Term& t);
  void resolveArrayOrSet(TermPtr& t, Scope& s);
  void resolveObject(TermPtr& t, Scope& s);
  void resolveComprehension(TermPtr& t, Scope& s);
  void resolveCallTerm(TermPtr& t, Scope& s);

  // Follows the constant prefix of a data reference through the tree of rules, so that
  // evaluation starts where the prefix ends; stops at a node with rules.
  void bindDataNode(Term& t);

  // Slots used inside t (a comprehension) that belong to enclosing scopes.
  std::vector<int> freeSlotsOf(const TermPtr& t, int depth, std::size_t);
  void collectSlots(const TermPtr& t, std::set<int>& out);
  void collectBodySlots(const Body& b, std::set<int>& out);

  // Function name to the rule set or built-in it calls.
  void resolveFunctionName(const std::string& name, const Loc& loc, Scope& s, const Builtin** bi,
                           const RuleSet** fn);

  void resolveCall(Term& t, Scope& s);
  // The selected built-in of that name callable from the module (or query) being compiled:
  // v0's deprecated built-ins only from v0.
  const Builtin* findBuiltin(const std::string& name) const;

  // The name of a built-in or user function that a `with` value names, or "".
  std::string functionValueName(const TermPtr& v, Scope& s) const;

  void resolveWith(With& w, Scope& s);
  // The kind of replacement the target names (input, data, or a function) and its path or
  // function.
  void resolveWithTarget(With& w, Scope& s);
  // The function a function's replacement names, if any; fnValue is the name found before
  // the value was resolved.
  void resolveWithFunctionValue(With& w, const std::string& fnValue);

  void resolveExpr(Expr& e, Scope& s);

  void resolveBody(Body& b, Scope& s) {
    for (Expr& e : b) resolveExpr(e, s);
  }

  // --- safety and ordering -------------------------------------------------
  struct Needs {
    std::set<int> in, out;
  };

  void analyzeTerm(const TermPtr& t, bool pattern, Needs& n);

  // Pattern variables that must already be bound for the side to be evaluated.
  void patternVars(const TermPtr& t, std::set<int>& out);
  bool unifiable(const TermPtr& a, const TermPtr& b, const std::set<int>& bound);

  Needs analyzeExpr(const Expr& e);

  std::string slotName(int slot) const { return (*slotNames_)[static_cast<std::size_t>(slot)]; }

  void reorderBody(Body& body, std::set<int> bound);

  // Whether an expression of body other than body[self], not yet placed and not negated,
  // binds the variable.
  bool boundByOther(const Body& body, const std::vector<bool>& done, std::size_t self, int slot);

  std::string displayName(int slot) const;

  void reorderNestedTerm(const TermPtr& t, const std::set<int>& bound);

  void reorderNested(Expr& e, const std::set<int>& bound);

  // --- annotations ---------------------------------------------------------
  Value ruleAnnotations() const;
  // From the rule up to its package: {"path": [...], "annotations": {...}}.
  Value annotationChain() const;

  // --- rules ---------------------------------------------------------------
  void compileRule(Rule& r);

  void declareArgs(const TermPtr& a, Scope& s);

  void compileQuery();

  // --- recursion and what rule sets read (recursion.cpp) ----------------------
  // What the rules of a rule set read, found in one walk over their terms: the rule sets
  // they depend on, the input paths they read, each once, and whether they read nothing
  // else that changes between evaluations (bounded): not the input other than at a constant
  // path, no `with`, no built-in that is not deterministic, no reference into data through a
  // variable. A rule set is dynamic when it is unbounded or reads the input.
  struct Reads {
    std::set<const RuleSet*> deps;
    std::vector<const Term*> inputRefs;
    bool bounded = true;
  };
  Reads readsOfRuleSet(const RuleSet& rs);
  // withDeps false: the term's rule sets are not dependencies (a function's arguments).
  void readsOfTerm(const TermPtr& t, Reads& r, bool withDeps = true);
  void readsOfBody(const Body& b, Reads& r);
  void collectNodeRules(const DataNode* node, std::set<const RuleSet*>& out);

  void checkRecursion();

  static bool impure(const Builtin* b);
  // A reference into data that leaves the tree of rules through a variable: it may reach
  // anything.
  bool dataRefThroughVariable(const Term& t) const;

  // --- input keys (input_keys.cpp) -------------------------------------------
  // Adds the input reference ref to refs unless one of the same path is there.
  static void AddInputRef(const Term* ref, std::vector<const Term*>& refs);
  // RuleSet::inputKeys of every rule set: its own input references (inputRefs, none when
  // unbounded) with those of the rule sets it depends on.
  void markInputKeys(
      const std::map<const RuleSet*, std::set<const RuleSet*>>& deps,
      const std::map<const RuleSet*, std::optional<std::vector<const Term*>>>& inputRefs);

  Program& prog_;
  const BuiltinSelection& builtins_;  // the built-ins that calls may resolve to
  bool v0Query_ = false;              // the query was read as Rego v0
  const Module* mod_ = nullptr;
  std::map<const Module*, std::vector<Value>> pkgPaths_;
  std::map<std::vector<Value>, std::set<std::string>> pkgNames_;
  std::map<std::vector<Value>, RuleSet*> sets_;
  std::map<const Rule*, RuleSet*> ruleSet_;
  std::vector<std::string>* slotNames_ = nullptr;
  std::vector<int> slotDepth_;
  std::set<int> seen_;          // slots met by the resolution so far
  const Rule* rule_ = nullptr;  // the rule being compiled
};

}  // namespace tester::rego::compile
