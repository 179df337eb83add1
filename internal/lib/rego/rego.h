// A Rego policy engine.
//
// Prepare() parses modules, compiles them together with a query, and returns an
// immutable PreparedQuery. Eval() evaluates it against an input document; it keeps all
// of its state on its own, so one PreparedQuery may be evaluated from any number of
// threads at once without locks.
//
// Ownership: a PreparedQuery shares its compiled program; copies are cheap. Values in a
// ResultSet own their data and may outlive the query. Constants of the program are pinned
// (see value.h) and must not be released by anyone but the program. Each thread keeps a
// few caches of its own (evaluation buffers, compiled regular expressions, time zones, and
// the values of rules that read the input only at a few constant paths, see
// EvalOptions::reuseValues), which is how the hot path stays free of locks and of most
// allocations, and how a decision by role and action is made once per role and action.
//
// Errors: `RegoError`s (errors.h). Parse and compile errors read "file:line:col:
// rego_<kind>_error: message"; evaluation errors have codes such as "eval_conflict_error",
// "eval_type_error", "eval_builtin_error"; an evaluation whose call was cancelled or whose
// deadline passed gives the context's own error.
//
// Inside the engine: syntax/ reads text into syntax trees, compile/ turns them into a
// Program, eval/ evaluates it, value/ implements value.h, builtins/ the built-in functions.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/errors.h"
#include "internal/lib/rego/value.h"

namespace tester::rego {

struct Program;

struct PrepareOptions {
  bool v0 = false;  // read every module as Rego v0
  Value data;       // the base data document (an object), or undefined for {}
  // The built-ins the modules and the query may call; every one by default. Prepare fails
  // when an entry names no built-in.
  BuiltinSelection builtins;
};

struct EvalOptions {
  bool strictBuiltinErrors = false;  // built-in errors fail the evaluation
  bool print = false;                // print() writes to standard error
  std::int64_t nowNs = 0;            // time.now_ns(); 0 reads the clock once per evaluation
  // Values of rules that read the input only at a few constant paths (input.user.role,
  // input.action) are kept per thread and reused by later evaluations of the query on that
  // thread with the same values there. Off: every rule is evaluated every time (the same
  // results, only slower).
  bool reuseValues = true;
  // For test runners: when set, receives the location ("file:line") of the furthest
  // expression that the bodies of the first rule set the query reads reached without
  // passing it, or "" when each of them passed. That rule set is evaluated even when it is
  // a constant.
  std::string* failedAt = nullptr;
};

// One solution of the query: its named variables and their values.
struct Bindings {
  std::vector<std::pair<std::string, Value>> vars;
  // nullptr when the variable is not bound.
  const Value* Get(std::string_view name) const;
};
using ResultSet = std::vector<Bindings>;

class PreparedQuery {
 public:
  PreparedQuery() = default;

  // Evaluates the query; an empty result set means the query is undefined.
  errors::Result<ResultSet> Eval(const Context& ctx, const Value& input,
                                 const EvalOptions& options = {}) const;

  bool valid() const { return program_ != nullptr; }

 private:
  friend errors::Result<PreparedQuery> Prepare(
      const std::vector<std::pair<std::string, std::string>>&, const std::string&,
      const PrepareOptions&);
  std::shared_ptr<const Program> program_;
};

// The rules a module defines, as "data.<package>.<name>" (the first name of each head), in
// the order written, each once; for tools such as test runners. Parse errors as Prepare's.
errors::Result<std::vector<std::string>> RuleNames(const std::string& file, const std::string& text,
                                                   bool v0 = false);

// Modules are (file name, text) pairs; the query is a Rego body such as "x = data.p".
errors::Result<PreparedQuery> Prepare(
    const std::vector<std::pair<std::string, std::string>>& modules, const std::string& query,
    const PrepareOptions& options = {});

}  // namespace tester::rego
