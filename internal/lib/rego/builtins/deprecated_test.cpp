// Rego v0's deprecated built-ins: their results in v0 modules, and their absence in v1.
#include <gtest/gtest.h>

#include <string>

#include "internal/lib/rego/rego.h"

namespace tester::rego {
namespace {

// `x = data.t.p` for a module of package t: x as JSON, "undefined", or the error's text.
std::string EvalP(const std::string& rules, bool v0) {
  PrepareOptions po;
  po.v0 = v0;
  auto q = Prepare({{"t.rego", "package t\n" + rules}}, "x = data.t.p", po);
  if (q.err) return q.err.Text();
  EvalOptions eo;
  eo.strictBuiltinErrors = true;
  auto rs = q.value.Eval(Context(), Value(), eo);
  if (rs.err) return rs.err.Text();
  if (rs.value.empty()) return "undefined";
  return rs.value[0].Get("x")->ToJson();
}

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST(DeprecatedBuiltinsTest, V0ModulesHaveThem) {
  const struct {
    const char* rule;
    const char* want;  // JSON, or a substring of the error
  } cases[] = {
      {"p = any([false, true])", "true"},
      {"p = any({1, \"true\"})", "false"},  // only `true` counts
      {"p = any([])", "false"},
      {"p = all([true, true])", "true"},
      {"p = all({true, 1})", "false"},
      {"p = all(set())", "true"},
      {"p = any({\"a\": true})", "any: operand 1 must be one of {array, set} but got object"},
      {"p = cast_array({3, 1, 2})", "[1,2,3]"},
      {"p = cast_array([2, 1])", "[2,1]"},
      {"p = cast_array(\"a\")", "cast_array: operand 1 must be one of {array, set} but got string"},
      {"p = cast_set([2, 1, 2])", "[1,2]"},
      {"p = cast_set(1)", "cast_set: operand 1 must be one of {set, array} but got number"},
      {"p = cast_string(\"s\")", "\"s\""},
      {"p = cast_string(1)", "cast_string: operand 1 must be string but got number"},
      {"p = cast_boolean(false)", "false"},
      {"p = cast_boolean(\"true\")", "cast_boolean: operand 1 must be boolean but got string"},
      {"p = cast_null(null)", "null"},
      {"p = cast_null(0)", "cast_null: operand 1 must be null but got number"},
      {"p = cast_object({\"a\": 1})", "{\"a\":1}"},
      {"p = cast_object([])", "cast_object: operand 1 must be object but got array"},
      {"p = re_match(\"^a+$\", \"aaa\")", "true"},
      {"p = set_diff({1, 2}, {2})", "[1]"},
      {"p = net.cidr_overlap(\"10.0.0.0/8\", \"10.1.2.3\")", "true"},
      {"p { any([true]) }", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::string got = EvalP(c.rule, true);
    EXPECT_TRUE(got == c.want || Contains(got, c.want)) << got;
  }
}

TEST(DeprecatedBuiltinsTest, V1ModulesDoNot) {
  const char* calls[] = {"any([true])",
                         "all([true])",
                         "cast_array([])",
                         "cast_set([])",
                         "cast_string(\"\")",
                         "cast_boolean(true)",
                         "cast_null(null)",
                         "cast_object({})",
                         "re_match(\"a\", \"a\")",
                         "set_diff({1}, {1})",
                         "net.cidr_overlap(\"10.0.0.0/8\", \"10.0.0.1\")"};
  for (const char* call : calls) {
    SCOPED_TRACE(call);
    std::string name = std::string(call).substr(0, std::string(call).find('('));
    EXPECT_TRUE(Contains(EvalP(std::string("p := ") + call, false), "undefined function " + name));
    // A module that imports rego.v1 is v1 even where v0 would read it.
    EXPECT_TRUE(Contains(EvalP(std::string("import rego.v1\np := ") + call, false),
                         "undefined function " + name));
  }
  // The functions under their current names stay.
  EXPECT_EQ(EvalP("p := regex.match(\"a\", \"a\")", false), "true");
  EXPECT_EQ(EvalP("p := net.cidr_contains(\"10.0.0.0/8\", \"10.0.0.1\")", false), "true");
}

}  // namespace
}  // namespace tester::rego
