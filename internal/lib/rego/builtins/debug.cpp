// Built-ins for debugging and tests: print, test.sleep.

#include <chrono>
#include <cstdio>

#include "internal/lib/rego/builtins/call_wait.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err Print(BuiltinContext& c, Args a, Value* out) {
  if (c.printEnabled) {
    std::string line;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) line += ' ';
      line += a[i].IsString() ? a[i].AsString() : a[i].ToString();
    }
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }
  *out = Value::Bool(true);
  return nullptr;
}

// Sleeps no longer than the evaluation's call lasts; the call's error then ends the
// evaluation.
errors::Err TestSleep(BuiltinContext& c, Args a, Value* out) {
  const Builtin* parse = FindBuiltin(names::kTimeParseDurationNs);
  Value ns;
  REGO_RETURN_IF_ERROR(parse->fn(c, a, &ns));
  std::int64_t n = 0;
  if (ns.ToInt64(&n) && n > 0) {
    REGO_RETURN_IF_ERROR(SleepWithinCall(c.call, std::chrono::nanoseconds(n)));
  }
  *out = Value::Null();
  return nullptr;
}

}  // namespace

void RegisterDebugFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {.name = names::kPrint, .arity = 0, .fn = Print, .variadic = true},
      {names::kTestSleep, 1, TestSleep},
  };
  Append(out, functions);
}

}  // namespace tester::rego::bi
