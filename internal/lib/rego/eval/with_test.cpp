// `with` replacing functions: built-ins of any arity by values, rules, built-ins and user
// functions; a replacement runs with no function replaced.
#include <gtest/gtest.h>

#include "internal/lib/rego/testing/case_table.h"

namespace tester::rego::testing {
namespace {

// The module puts mocks and their callers side by side, so each rule shows which function a call
// reaches. In mock_sees_no_mock, upper("A") goes to mock_upper, whose own lower is the real one:
// it gives "a!", where a replaced lower would give "L!". For the same reason calls_itself ends
// with "Q" instead of recursing. In rule_values_apart, r has two values in one evaluation, "Z"
// inside the mock and "z" under upper as lower, so a value of r kept from one must not serve the
// other.
TEST(WithFunctionTest, Replacements) {
  const Policy p{{R"(package t
import rego.v1
mock_now() := 7
one := 1
arity0_value := x if x := time.now_ns() with time.now_ns as 5
arity0_function := x if x := time.now_ns() with time.now_ns as mock_now
arity0_rule := x if x := time.now_ns() with time.now_ns as one
builtin_by_builtin := x if x := upper("a") with upper as lower
builtin_by_builtin_indirect := x if x := total([1, 2]) with count as sum
total(xs) := count(xs)
mock_upper(s) := concat("", [lower(s), "!"])
mock_lower(_) := "L"
mock_sees_no_mock := x if x := upper("A") with upper as mock_upper with lower as mock_lower
outer(s) := y if y := inner(s) with lower as mock_lower
inner(s) := upper(s)
nested := x if x := outer("B") with upper as mock_upper
inner_wins := x if x := twice("a") with upper as "outer"
twice(s) := y if y := upper(s) with upper as "inner"
several := x if {
  x := [upper("A"), lower("b"), count([1])] with upper as "U" with lower as "l" with count as 9
}
calls_itself(s) := upper(s)
replacement_calls_the_original := x if x := upper("q") with upper as calls_itself
g(x) := x + 1
h(x) := x * 100
user_by_user := x if x := g(1) with g as h
user_by_builtin := x if x := g(-3) with g as abs
reads(_) := r
r := upper("z")
rule_values_apart := [x, y] if {
  x := upper("z") with upper as reads
  y := r with upper as lower
}
relation_by_value := x if x := [p | walk([1], p)] with walk as [["k"], "v"]
)"}};
  // Each row gives a name, a query, an input (empty here, as no rule reads one) and the expected
  // result set. The wanted values differ from the unreplaced ones, so a `with` that is ignored
  // shows up: g(1) would be 2 instead of 100, and g(-3) would be -2 instead of 3.
  RunTable(
      p, {
             {"arity 0 by a value", "x = data.t.arity0_value", "", R"([{"x":5}])"},
             {"arity 0 by a function", "x = data.t.arity0_function", "", R"([{"x":7}])"},
             {"arity 0 by a rule", "x = data.t.arity0_rule", "", R"([{"x":1}])"},
             {"a built-in by a built-in", "x = data.t.builtin_by_builtin", "", R"([{"x":"a"}])"},
             {"...called from a function", "x = data.t.builtin_by_builtin_indirect", "",
              R"([{"x":3}])"},
             {"a mock does not call another mock", "x = data.t.mock_sees_no_mock", "",
              R"([{"x":"a!"}])"},
             {"nested withs, mock inside", "x = data.t.nested", "", R"([{"x":"b!"}])"},
             {"the innermost with wins", "x = data.t.inner_wins", "", R"([{"x":"inner"}])"},
             {"several replacements", "x = data.t.several", "", R"([{"x":["U","l",9]}])"},
             {"a replacement calling the original", "x = data.t.replacement_calls_the_original", "",
              R"([{"x":"Q"}])"},
             {"a user function by another", "x = data.t.user_by_user", "", R"([{"x":100}])"},
             {"a user function by a built-in", "x = data.t.user_by_builtin", "", R"([{"x":3}])"},
             {"rule values in a mock are its own", "x = data.t.rule_values_apart", "",
              R"([{"x":["Z","z"]}])"},
             {"a relation replaced by a value", "x = data.t.relation_by_value", "",
              R"([{"x":[[["k"],"v"]]}])"},
         });
}

}  // namespace
}  // namespace tester::rego::testing
