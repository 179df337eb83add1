// The syntax tree of Rego modules and queries.
//
// The parser builds it; the compiler then resolves names in place (variables get frame
// slots, references get their root) and after that the tree is only read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/lib/rego/value.h"

namespace tester::rego {

struct Loc {
  std::shared_ptr<const std::string> file;
  int line = 0;
  int col = 0;
  std::string Text() const;  // "file:line:col"
};

struct Term;
struct Expr;
struct Rule;
struct RuleSet;
struct Builtin;
struct DataNode;
using TermPtr = std::shared_ptr<Term>;
using Body = std::vector<Expr>;
using BodyPtr = std::shared_ptr<Body>;

enum class TermKind {
  Scalar,       // value: a constant
  Var,          // name; slot after compiling
  Ref,          // items[0] the head, then the path
  Array,        // items
  Set,          // items
  Object,       // pairs
  ArrayCompr,   // key | body
  SetCompr,     // key | body
  ObjectCompr,  // key: val | body
  Call,         // name(items...)
  Template,     // items: strings and terms of a template string
};

// How a compiled reference starts.
enum class RefRoot { Unresolved, Local, Data, Input, Term };

struct Term {
  TermKind kind = TermKind::Scalar;
  Loc loc;
  Value value;
  std::string name;
  std::vector<TermPtr> items;
  std::vector<std::pair<TermPtr, TermPtr>> pairs;
  TermPtr key, val;
  BodyPtr body;

  // Filled in by the compiler.
  int slot = -1;                       // Var: frame slot
  RefRoot root = RefRoot::Unresolved;  // Ref
  std::size_t groundPrefix = 0;        // Ref on data: path items that are constant strings
  const DataNode* dataNode = nullptr;  // Ref on data: the tree node its constant prefix reaches
  std::size_t dataDepth = 0;           // ...and how many path items that takes
  const Builtin* builtin = nullptr;    // Call to a built-in function
  const RuleSet* func = nullptr;       // Call to a user function
  bool ground = false;                 // no variables below: value holds the constant
  std::vector<int> freeSlots;          // comprehensions: outer variables used inside
};

// And/Or: `a and b`, `a or b` (future keywords); each operand is a body of its own
// (`{ ... }`, or one expression) with its own local variables. They bind nothing outside
// and succeed at most once. `not { ... }` is a negated And of one operand.
enum class ExprKind { Term, Unify, Assign, SomeDecl, SomeIn, Every, And, Or };

enum class WithKind { Input, Data, Function };

struct With {
  TermPtr target;
  TermPtr value;
  Loc loc;
  // Filled in by the compiler.
  WithKind kind = WithKind::Input;
  std::vector<Value> path;                // Input/Data: the path below the root
  const Builtin* builtin = nullptr;       // Function: the replaced built-in...
  const RuleSet* func = nullptr;          // ...or user function
  const Builtin* valueBuiltin = nullptr;  // the replacement is a function
  const RuleSet* valueFunc = nullptr;
};

struct Expr {
  ExprKind kind = ExprKind::Term;
  Loc loc;
  bool negated = false;
  // Term: [t]; Unify/Assign: [lhs, rhs]; SomeDecl: vars; SomeIn and Every: [key or null,
  // value, collection].
  std::vector<TermPtr> terms;
  BodyPtr body;                   // Every
  std::vector<BodyPtr> operands;  // And/Or
  std::vector<With> withs;
  std::vector<int> freeSlots;  // Every, And/Or: outer variables used in the body
};

enum class RuleKind { Complete, MultiValue, Function };

struct Rule {
  Loc loc;
  bool isDefault = false;
  RuleKind kind = RuleKind::Complete;
  std::vector<TermPtr> head;  // the head reference: [name var, path terms...]
  std::vector<TermPtr> args;  // functions
  TermPtr value;              // complete/function value, or object value for ref heads
  TermPtr member;             // multi-value: the member
  Body body;
  std::shared_ptr<Rule> elseRule;
  bool assign = false;  // head written with :=

  Value annotations;  // its METADATA comment block, if any (an object)

  // Filled in by the compiler.
  std::size_t keyStart = 1;  // head items from here on are object keys (p[k] := v)
  int slots = 0;
  std::vector<std::string> slotNames;
};
using RulePtr = std::shared_ptr<Rule>;

struct Import {
  Loc loc;
  std::vector<std::string> path;  // "data"/"input"/"future"/"rego", then names
  std::string alias;
};

struct Module {
  std::shared_ptr<const std::string> file;
  Loc loc;
  std::vector<std::string> package;  // without the leading "data"
  std::vector<Import> imports;
  std::vector<RulePtr> rules;
  bool v1 = true;
  Value annotations;  // the package's METADATA comment block, if any
};

}  // namespace tester::rego
