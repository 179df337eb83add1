// Rules as Rego v0 writes them: partial sets by brackets, ref heads holding true, bodies
// on the line after the head, and several bodies for one head.
#include <gtest/gtest.h>

#include "internal/lib/rego/testing/case_table.h"

namespace tester::rego::testing {
namespace {

// Checks how rules in v0 syntax evaluate, by loading one module per test and comparing the JSON
// text of whole result sets. Evaluate prepares the module again for each case, so cases share no
// state and can be reordered. In the expected text a set appears as a sorted array, a query with
// no solution as [], and one that holds but binds no variable as [{}].
TEST(V0RulesTest, HeadShapes) {
  Policy p{{R"(package t
set_by_string["x"] { true }
set_by_string["y"] { true }
set_by_var[x] { x := ["a", "b"][_] }
set_of_numbers[1] { true }
dotted.key { true }
one_var.a[x] { x := ["m", "n"][_] }
two_vars[x][y] { x := ["k"][_]; y := ["u", "v"][_] }
deep.b.c[x] { some x in {"d"} }
object_entry[x] = y { x := "k"; y := 2 }
)"}};
  // RunTable hands this flag on to Prepare, so it must be set first; it defaults to false.
  p.v0 = true;
  // A bracket right after a single name builds a set, so set_by_var gives ["a","b"]; after a
  // dotted name or another bracket it adds an object key holding true, so one_var.a gives
  // {"m":true,"n":true}.
  RunTable(
      p, {
             {"p[\"x\"] is a partial set", "x = data.t.set_by_string", "", R"([{"x":["x","y"]}])"},
             {"...queried by member", R"(data.t.set_by_string["x"])", "", "[{}]"},
             {"p[x] is a partial set", "x = data.t.set_by_var", "", R"([{"x":["a","b"]}])"},
             {"p[1] is a partial set", "x = data.t.set_of_numbers", "", R"([{"x":[1]}])"},
             {"p.key is true at its path", "x = data.t.dotted", "", R"([{"x":{"key":true}}])"},
             {"p.a[x] is an object of true", "x = data.t.one_var", "",
              R"([{"x":{"a":{"m":true,"n":true}}}])"},
             {"p[x][y] is objects of true", "x = data.t.two_vars", "",
              R"([{"x":{"k":{"u":true,"v":true}}}])"},
             {"a deep query into it", "x = data.t.two_vars.k.v", "", R"([{"x":true}])"},
             {"a deep head", "x = data.t.deep.b.c.d", "", R"([{"x":true}])"},
             {"p[x] = y is an object", "x = data.t.object_entry", "", R"([{"x":{"k":2}}])"},
         });
}

// Several bodies under one head are alternatives: chained_function(100) fails x < 10 but meets x
// == 100, while 50 meets neither and leaves the call undefined, hence [].
TEST(V0RulesTest, BodiesAfterTheHead) {
  Policy p{{R"(package t
next_line
{
  true
}
value_then_body = 1
# a comment between
{
  true
}
f(x) = y
{
  y := x + 1
}
set_next[x]

{
  x := 3
}
chained { false } { true }
chained_function(x) = "small" { x < 10 } { x == 100 }
chained_lines[x] {
  x := 1
}
{
  x := 2
}
else_next = 1 { false }
else = 2
{
  true
}
)"}};
  p.v0 = true;
  RunTable(p, {
                  {"a body on the next line", "x = data.t.next_line", "", R"([{"x":true}])"},
                  {"after a value and a comment", "x = data.t.value_then_body", "", R"([{"x":1}])"},
                  {"a function", "x = data.t.f(1)", "", R"([{"x":2}])"},
                  {"after a blank line", "x = data.t.set_next", "", R"([{"x":[3]}])"},
                  {"two bodies, one head", "x = data.t.chained", "", R"([{"x":true}])"},
                  {"two bodies over lines", "x = data.t.chained_lines", "", R"([{"x":[1,2]}])"},
                  {"a function's second body", "x = data.t.chained_function(100)", "",
                   R"([{"x":"small"}])"},
                  {"...and neither", "x = data.t.chained_function(50)", "", "[]"},
                  {"an else body on the next line", "x = data.t.else_next", "", R"([{"x":2}])"},
              });
}

}  // namespace
}  // namespace tester::rego::testing
