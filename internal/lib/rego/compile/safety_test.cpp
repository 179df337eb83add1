// The order of a body's expressions: a negated expression waits for the variables that
// the rest of the body binds.
#include <gtest/gtest.h>

#include "internal/lib/rego/testing/case_table.h"

namespace tester::rego::testing {
namespace {

// Runs policies in which a negation is written before the expression that binds its variable, and
// compares the query results. If the negation ran first with x unbound, x could match anything and
// the rule would fail, so the results show the order. Rule bodies, a comprehension, an `every`
// body and the query itself are covered, as is a wildcard that no other expression binds.
TEST(SafetyOrderTest, NegationWaitsForTheBindingsOfTheBody) {
  const Policy p{{R"(package t
import rego.v1
unify_call := x if {
  not x = upper("a")
  x = lower("B")
}
call_output := x if {
  not count([1], x)
  x = count([1, 2])
}
array_pattern := x if {
  not [x] = [upper("b")]
  [x] = [lower("B")]
}
through_user_function := y if {
  not x = f(1)
  y := x
  x = f(2)
}
f(a) := a * 10
negation_holds_not := x if {
  not x = lower("B")
  x = lower("B")
}
comprehension := [x | some i in [1, 2]; not x = f(1); x = f(i)]
every_body if {
  every i in [2, 3] {
    not x = f(1)
    x = f(i)
  }
}
query_order := 1
local_to_the_negation if not input.xs[_] = 3
)"}};
  // Each row holds a label, a query, the input and the expected bindings. In the comprehension, i
  // = 1 gives x = 10, which equals f(1) and is dropped, while i = 2 gives 20, hence [20].
  RunTable(p, {
                  {"unification with a call", "x = data.t.unify_call", "", R"([{"x":"b"}])"},
                  {"a call's output argument", "x = data.t.call_output", "", R"([{"x":2}])"},
                  {"an array pattern", "x = data.t.array_pattern", "", R"([{"x":"b"}])"},
                  {"a user function, bound two lines below", "x = data.t.through_user_function", "",
                   R"([{"x":20}])"},
                  {"the negation fails once bound", "x = data.t.negation_holds_not", "", "[]"},
                  {"in a comprehension", "x = data.t.comprehension", "", R"([{"x":[20]}])"},
                  {"in an every body", "x = data.t.every_body", "", R"([{"x":true}])"},
                  {"in the query", R"(not y = upper("a"); y = lower("Q"))", "", R"([{"y":"q"}])"},
                  {"a variable only the negation has stays its own",
                   "x = data.t.local_to_the_negation", R"({"xs": [1, 2]})", R"([{"x":true}])"},
                  {"...and fails when some member matches", "x = data.t.local_to_the_negation",
                   R"({"xs": [1, 3]})", "[]"},
              });
}

}  // namespace
}  // namespace tester::rego::testing
