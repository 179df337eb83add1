// The built-in functions.
//
// A built-in takes its operands as values and either sets *out (a value, or leaves it
// undefined for "no result") or returns an error. Errors are `RegoError`s with the codes
// "eval_type_error" (an operand of the wrong type) or "eval_builtin_error".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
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
};

// nullptr for an unknown name.
const Builtin* FindBuiltin(std::string_view name);

// "eval_type_error: name: operand N must be T but got K".
errors::Err OperandError(std::string_view fn, int pos, std::string_view want, const Value& got);
std::string_view TypeName(const Value& v);

}  // namespace tester::rego
