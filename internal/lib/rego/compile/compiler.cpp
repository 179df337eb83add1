// The order of the compiler's passes, and the entry points that parse and compile.
#include "internal/lib/rego/compile/compiler.h"

#include "internal/lib/rego/compile/compiler_internal.h"
#include "internal/lib/rego/errors.h"
#include "internal/lib/rego/syntax/parser.h"

namespace tester::rego {
namespace compile {

// Never returns: the throw unwinds out of the running pass to the catch in CompileParsed. The kind
// is the middle of the error code, so "type" gives rego_type_error.
void Fail(const Loc& loc, const std::string& kind, const std::string& msg) {
  throw CompileFailure{MakeError("rego_" + kind + "_error", msg, loc.Text())};
}

// Strings are joined with dots and other values are bracketed, so the path "a", 1 gives data.a[1]
// and an empty path gives data.
std::string PathName(const std::vector<Value>& path) {
  std::string s = "data";
  for (const Value& v : path) s += v.IsString() ? "." + v.AsString() : "[" + v.ToString() + "]";
  return s;
}

// A null term gives false, so callers need no check of their own.
bool IsStringScalar(const TermPtr& t) {
  return t && t->kind == TermKind::Scalar && t->value.IsString();
}

// Recurses down the else chain so that each branch holds the same start as the rule it belongs to.
void SetKeyStart(Rule& r, std::size_t i) {
  r.keyStart = i;
  if (r.elseRule) SetKeyStart(*r.elseRule, i);
}

// All modules are added before any rule set is checked or rule compiled, so the later passes work
// on the whole program. The recursion check comes after both rules and query are compiled, and
// indexes are built last, only for a program that passed.
void Compiler::run() {
  for (Module& m : prog_.modules) addModule(m);
  for (auto& rs : prog_.ruleSets) checkRuleSet(*rs);
  for (Module& m : prog_.modules) {
    mod_ = &m;
    for (RulePtr& r : m.rules) compileRule(*r);
  }
  // No module owns the query, so the pointer to the last one must not carry over into it.
  mod_ = nullptr;
  compileQuery();
  checkRecursion();
  for (auto& rs : prog_.ruleSets) buildIndex(*rs);
}

}  // namespace compile

errors::Result<std::shared_ptr<Program>> CompileParsed(std::vector<Module> modules, Body query,
                                                       const BuiltinSelection& builtins,
                                                       bool v0Query) {
  auto prog = std::make_shared<Program>();
  prog->modules = std::move(modules);
  prog->query.body = std::move(query);
  compile::Compiler c(*prog, builtins, v0Query);
  // Only CompileFailure becomes a returned error; other exceptions pass through. After a failure
  // the half-compiled program is dropped, and the caller gets null with the first error raised.
  try {
    c.run();
  } catch (const compile::CompileFailure& f) {
    return {nullptr, f.err};
  }
  return {prog, nullptr};
}

errors::Result<std::shared_ptr<Program>> Compile(
    const std::vector<std::pair<std::string, std::string>>& modules, const std::string& query,
    const CompileOptions& options) {
  std::vector<Module> parsed;
  std::vector<errors::Err> errs;
  for (const auto& [name, text] : modules) {
    auto m = ParseModule(name, text, options.v0 ? Syntax::V0 : Syntax::Auto);
    if (m.err) {
      errs.push_back(m.err);
      // Parsing goes on after a bad module, so two bad ones out of three are reported together;
      // the query is parsed only once all modules succeed.
      continue;
    }
    parsed.push_back(std::move(m.value));
  }
  if (!errs.empty()) return {nullptr, errors::Join(std::move(errs))};
  auto q = ParseQuery(query, options.v0);
  if (q.err) return {nullptr, q.err};
  return CompileParsed(std::move(parsed), std::move(q.value), options.builtins, options.v0);
}

}  // namespace tester::rego
