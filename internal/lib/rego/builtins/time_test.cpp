// time.parse_duration_ns: Go's units and the day, week and year units policies also use.
#include <gtest/gtest.h>

#include <string>

#include "internal/lib/rego/builtins.h"

namespace tester::rego {
namespace {

std::string ParseDuration(const std::string& text) {
  const Builtin* parse = FindBuiltin(names::kTimeParseDurationNs);
  const Value args[] = {Value::String(text)};
  BuiltinContext ctx;
  Value out;
  if (errors::Err e = parse->fn(ctx, std::span<const Value>(args), &out)) return e.Text();
  return out.ToJson();
}

TEST(TimeParseDurationTest, Units) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"100ms", "100000000"},
      {"1h2m3.5s", "3723500000000"},
      {"-1.5h", "-5400000000000"},
      {"1d", "86400000000000"},
      {"2w", "1209600000000000"},
      {"1y", "31536000000000000"},
      {"1d12h", "129600000000000"},
      {"0.5d", "43200000000000"},
      {"0", "0"},
      {"1", "eval_builtin_error: time.parse_duration_ns: time: missing unit in duration \"1\""},
      {"1x",
       "eval_builtin_error: time.parse_duration_ns: time: unknown unit \"x\" in duration "
       "\"1x\""},
      {"", "eval_builtin_error: time.parse_duration_ns: time: invalid duration \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDuration(c.text), c.want);
  }
}

}  // namespace
}  // namespace tester::rego
