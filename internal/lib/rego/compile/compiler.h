// The compiler: modules and a query to an immutable program.
//
// Modules are merged by package into one tree of rules under `data`. Names are resolved
// (local variables get frame slots; rule names, imports, `input` and `data` become
// references), calls are bound to built-in or user functions, body expressions are
// reordered so that every variable is bound before it is used, and recursion and
// inconsistent rule kinds are rejected. Errors are RegoErrors (errors.h) of code
// "rego_<kind>_error" ("rego_type_error", "rego_unsafe_var_error", "rego_recursion_error", ...),
// their text "file:line:col: rego_<kind>_error: msg"; parse errors come through unchanged.
// Thread-safe: every call compiles on its own; a finished Program is only read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/syntax/ast.h"

namespace tester::rego {

// Rules of a rule set by the values of input paths their bodies compare with constants
// (`input.action == "read"`, `input.user.role in {1, 2}`): an evaluation looks each path up
// once and evaluates only the rules keyed on its value, with the rules that are not keyed.
struct RuleIndex {
  struct Level {
    std::vector<Value> path;                                          // below input
    std::vector<std::pair<Value, std::vector<std::uint32_t>>> keyed;  // sorted by value
    // The positions keyed on v, or nullptr.
    const std::vector<std::uint32_t>* Find(const Value& v) const;
  };
  static constexpr std::size_t kMaxLevels = 3;
  std::vector<Level> levels;          // each rule is keyed in one level at most
  std::vector<std::uint32_t> always;  // positions in RuleSet::rules
};

// All rules defined at one path of the data tree.
struct RuleSet {
  std::vector<Value> path;  // from the data root
  std::string name;         // "data.a.b" for messages
  RuleKind kind = RuleKind::Complete;
  bool keyed = false;  // some rule's head continues past the path (p[k] := v)
  std::vector<RulePtr> rules;
  RulePtr defaultRule;
  std::size_t arity = 0;      // functions
  std::size_t index = 0;      // position in Program::ruleSets (evaluation caches)
  bool constantTrue = false;  // complete rules whose only value is `true`
  // Depends on the input, the clock, randomness or dynamic references into data; other
  // rule sets are evaluated once when the query is prepared.
  bool dynamic = false;
  // For a dynamic rule set (not a function) whose value depends on nothing that changes
  // between evaluations but the input at a few constant paths: one reference for each of
  // them. Evaluations on one thread reuse its value for the same input values there (see
  // eval/reuse.h). Empty for every other rule set.
  std::vector<const Term*> inputKeys;
  // More paths than this make a key that is unlikely to repeat.
  static constexpr std::size_t kMaxInputKeys = 4;
  std::unique_ptr<RuleIndex> ruleIndex;  // complete and multi-value rules, when worth it
};

struct DataNode {
  std::map<Value, std::unique_ptr<DataNode>> children;
  const RuleSet* rules = nullptr;
  bool hasRulesBelow = false;
};

struct CompiledQuery {
  Body body;
  int slots = 0;
  std::vector<std::pair<std::string, int>> vars;  // named query variables and their slots
};

struct Program {
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  // Unpins the constants (see Pin) before they are released.
  ~Program();

  // Different for every program made in the process, the ones released included.
  const std::uint64_t id = NextId();
  std::vector<Module> modules;
  std::vector<std::unique_ptr<RuleSet>> ruleSets;
  DataNode root;
  CompiledQuery query;
  Value data;  // the base data document
  // Values of rule sets that do not depend on the input, by RuleSet::index.
  std::vector<Value> constValues;
  std::vector<std::uint8_t> constKnown;

  // Pins every value the program holds, once it is complete (see detail::Node::pinned).
  void Pin();

 private:
  static std::uint64_t NextId();
  void setPinned(bool pinned);
  bool pinned_ = false;
};

struct CompileOptions {
  bool v0 = false;            // read modules as Rego v0
  BuiltinSelection builtins;  // the built-ins that calls may resolve to
};

// Parses and compiles the modules (name, text) with the query.
errors::Result<std::shared_ptr<Program>> Compile(
    const std::vector<std::pair<std::string, std::string>>& modules, const std::string& query,
    const CompileOptions& options);

// Compiles already parsed modules and query; v0Query: the query was read as Rego v0 (it may
// call v0's deprecated built-ins, as v0 modules may).
errors::Result<std::shared_ptr<Program>> CompileParsed(std::vector<Module> modules, Body query,
                                                       const BuiltinSelection& builtins = {},
                                                       bool v0Query = false);

}  // namespace tester::rego
