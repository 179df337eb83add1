// The built-in functions: what the compiler and the evaluator know of them.
//
// A built-in takes its operands as values and either sets *out (a value, or leaves it
// undefined for "no result") or returns an error. Errors are `RegoError`s with the codes
// "eval_type_error" (an operand of the wrong type) or "eval_builtin_error", or the call's own
// error (a built-in that waits stops when the call is cancelled or its deadline passes).
//
// The functions live in builtins/, one file per namespace (strings.cpp, time.cpp, jwt.cpp,
// ...), each registering a table of named functions with the registry (builtins/registry.h).
// The registry is built once and read-only after: FindBuiltin is thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/lib/rego/builtins/names.h"
#include "internal/lib/rego/errors.h"
#include "internal/lib/rego/value.h"

namespace tester::rego {

// What a built-in may know about its evaluation.
struct BuiltinContext {
  // The evaluation's call context: built-ins that make large values look at it as they go.
  const Context* call = nullptr;
  std::int64_t nowNs = 0;  // one value per evaluation; 0 until time.now_ns() first reads the clock
  bool printEnabled = false;
  // uuid.rfc4122: one value per argument and evaluation.
  std::vector<std::pair<std::string, Value>> uuids;
  // rand.intn: one value per (string, n) and evaluation.
  std::vector<std::pair<Value, Value>> rands;
};

using BuiltinFn = errors::Err (*)(BuiltinContext& ctx, std::span<const Value> args, Value* out);

struct Builtin {
  std::string name;
  std::size_t arity;
  BuiltinFn fn;
  bool variadic = false;  // print
  bool relation = false;  // the result is an array whose items are separate results (walk)
  // Rego v0's deprecated built-ins (any, re_match, cast_array, ...): a call from a v1 module
  // does not resolve to them (FindBuiltin still finds them; the compiler checks this flag).
  bool v0Only = false;
  // For an old name (re_match): the name the function has now (regex.match), which a
  // selection may name instead.
  std::string_view renamedTo = {};
  // It reaches other hosts (http.send): only preparations that allow network built-ins
  // (BuiltinSelection::network) have it.
  bool network = false;
  // The same operands always give the same answer: it reads no clock, no randomness, no
  // other host and has no effect. Only then may the compiler evaluate a call once, while
  // preparing, and an evaluation reuse values that depend on it (eval/reuse.h). Each
  // family says so beside its table (AppendDeterministic in builtins/support.h); a
  // built-in that does not say so is taken as not deterministic.
  bool deterministic = false;
};

// nullptr for an unknown name.
const Builtin* FindBuiltin(std::string_view name);

// Which built-ins the policies of a preparation may call. An entry names one built-in
// ("net.lookup_ip_addr") or, ending in ".*", every built-in of a namespace ("net.*"). A
// built-in that is not selected does not exist for those policies: calling it is the compile
// error "undefined function". The default selects every built-in but the network ones.
struct BuiltinSelection {
  // When not empty, only the built-ins listed here, and the operators (names::kOperators:
  // `==`, `+`, `in`, ... are the language's own and stay unless denied).
  std::vector<std::string> allow;
  std::vector<std::string> deny;  // never these, even when allowed
  // The built-ins that reach other hosts (http.send) exist only when this is set; the lists
  // above then apply to them as to the others. (net.lookup_ip_addr, a DNS lookup, is not one
  // of them.)
  bool network = false;
  // An error naming the first entry that matches no built-in (a typo would otherwise leave a
  // built-in callable that was meant to be denied).
  errors::Err Check() const;
};

// FindBuiltin, and nullptr also when the selection leaves the built-in out.
const Builtin* FindBuiltin(std::string_view name, const BuiltinSelection& selection);

// How ParseYaml reads mapping keys: as values like any other (yaml.unmarshal: `1: a` has the
// key 1), or as their text, for documents that stand for JSON (`1: a` has the key "1").
enum class YamlKeys { kAsWritten, kStrings };

// One YAML document as a value, read as yaml.unmarshal reads it (YAML 1.2 core scalars,
// plus True/TRUE/False/FALSE; a quoted scalar stays a string). Errors: "yaml: line N: ...".
errors::Result<Value> ParseYaml(const std::string& text, YamlKeys keys = YamlKeys::kAsWritten);

// "eval_type_error: name: operand N must be T but got K".
errors::Err OperandError(std::string_view fn, int pos, std::string_view want, const Value& got);
std::string_view TypeName(const Value& v);

}  // namespace tester::rego
