// `and`, `or` and `not` over parenthesised groups, and `with` inside and outside them.
#include <gtest/gtest.h>

#include "internal/lib/rego/testing/case_table.h"

namespace tester::rego::testing {
namespace {

// Each row gives a name, a query, the input and the expected result. A rule that does not hold is
// undefined, so its query has no results and the row expects "[]"; an input value of false fails
// an operand just as a missing one does.
TEST(LogicGroupTest, ParenthesesGroupOperands) {
  // The with rules show scope by their input. In with_inside the group sees input.a as 1 while the
  // comparison after it still sees 5, so both hold. In with_group_inner the modifier follows the
  // second operand but covers the whole group.
  const Policy p{{R"(package t
import future.keywords.and
import future.keywords.or
a_and_b_or_c if input.a and (input.b or input.c)
a_or_b_and_c if (input.a or input.b) and input.c
not_a_or_b if not (input.a or input.b)
redundant if ((input.a or input.b))
mixed if (input.a == 1 or input.b == 2) and not (input.c == 3)
guarded if is_number(input.a) and (to_number(input.a) > 0 or input.b)
terms_still if (input.a + 1) * 2 == 4
multi_line if (
  input.a or
  input.b
)
with_inside if (input.a == 1 with input.a as 1) and input.a == 5
with_outside if (input.a == 1 or input.b == 1) with input as {"b": 1}
with_group_inner if (input.b or input.a == 1 with input.a as 1) and input.a == 5
with_nested if ((input.a == 1 with input.a as 1) or input.b) and input.a == 5
)"}};
  // In the short-circuit row input.b is true and would satisfy the inner group, but is_number("s")
  // is false, so the conjunction fails first.
  RunTable(
      p,
      {
          {"a and (b or c), c decides", "x = data.t.a_and_b_or_c", R"({"a":1,"c":1})",
           R"([{"x":true}])"},
          {"a and (b or c), a fails", "x = data.t.a_and_b_or_c", R"({"a":false,"b":1})", "[]"},
          {"(a or b) and c", "x = data.t.a_or_b_and_c", R"({"b":1,"c":1})", R"([{"x":true}])"},
          {"(a or b) and c, c fails", "x = data.t.a_or_b_and_c", R"({"a":1,"b":1})", "[]"},
          {"not (a or b), neither", "x = data.t.not_a_or_b", R"({"a":false})", R"([{"x":true}])"},
          {"not (a or b), b holds", "x = data.t.not_a_or_b", R"({"b":1})", "[]"},
          {"((a or b))", "x = data.t.redundant", R"({"b":1})", R"([{"x":true}])"},
          {"comparisons in groups", "x = data.t.mixed", R"({"b":2,"c":4})", R"([{"x":true}])"},
          {"comparisons in groups, not fails", "x = data.t.mixed", R"({"b":2,"c":3})", "[]"},
          {"a group short-circuits", "x = data.t.guarded", R"({"a":"s","b":true})", "[]"},
          {"arithmetic parentheses stay terms", "x = data.t.terms_still", R"({"a":1})",
           R"([{"x":true}])"},
          {"a group over lines", "x = data.t.multi_line", R"({"b":1})", R"([{"x":true}])"},
          {"with binds to the operand in parentheses", "x = data.t.with_inside", R"({"a":5})",
           R"([{"x":true}])"},
          {"with after the group binds to it", "x = data.t.with_outside", R"({"a":2})",
           R"([{"x":true}])"},
          {"with inside a group binds to the whole of it", "x = data.t.with_group_inner",
           R"({"a":5})", R"([{"x":true}])"},
          {"with in a nested group", "x = data.t.with_nested", R"({"a":5})", R"([{"x":true}])"},
      });
}

// Without the import `or` is a plain name, so the parentheses are read as a term and the name
// inside them does not fit.
TEST(LogicGroupTest, GroupsNeedTheKeywords) {
  const Policy plain{{"package t\np if (input.a or input.b)\n"}};
  RunTable(plain, {{"or needs its import", "data.t.p", "", "error: rego_parse_error"}});
}

}  // namespace
}  // namespace tester::rego::testing
