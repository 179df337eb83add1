// References into the base data document, whose keys are strings: numbers in a reference
// reach the members named by their text, as in a path of the store.
#include <gtest/gtest.h>

#include "internal/lib/rego/testing/case_table.h"

namespace tester::rego::testing {
namespace {

TEST(DataDocumentTest, KeysThatLookLikeIntegers) {
  const Policy p{{R"(package t
import rego.v1
top := data[1][2]
nested := data.a[3]
deep := data.a.b[5][1][7]
by_var := [v | some k in [3, 4]; v := data.a[k]]
iterated contains k if data.a[k]
in_memory := x if {
  y := data.a
  x := y[3]
}
rule_keys[1] := "number"
rule_keys["1"] := "string"
)"},
                 R"({"1": {"2": "x"}, "a": {"3": 4, "b": {"5": [1, {"7": 8}]}},
                     "arr": [10, 20], "z": {"1.5": "half"}})"};
  RunTable(
      p,
      {
          {"top level", "x = data.t.top", "", R"([{"x":"x"}])"},
          {"nested", "x = data.t.nested", "", R"([{"x":4}])"},
          {"through an array", "x = data.t.deep", "", R"([{"x":8}])"},
          {"a bound variable", "x = data.t.by_var", "", R"([{"x":[4]}])"},
          {"iteration gives the stored strings", "x = data.t.iterated", "", R"([{"x":["3","b"]}])"},
          {"in the query", "x = data[1]", "", R"([{"x":{"2":"x"}}])"},
          {"a decimal", "x = data.z[1.5]", "", R"([{"x":"half"}])"},
          {"a string of digits indexes a stored array", R"(x = data.arr["1"])", "",
           R"([{"x":20}])"},
          {"an absent key", "x = data.a[9]", "", "[]"},
          // Once read into a value, a number and a string are different keys again.
          {"a value read from data", "x = data.t.in_memory", "", "[]"},
          {"rule keys keep their type", "x = [data.t.rule_keys[1], data.t.rule_keys[\"1\"]]", "",
           R"([{"x":["number","string"]}])"},
      });
}

TEST(DataDocumentTest, InputKeysKeepTheirType) {
  const Policy p{{"package t\nimport rego.v1\np := input.a[1]\n"}};
  RunTable(p, {{"input is not a stored document", "x = data.t.p", R"({"a": {"1": 2}})", "[]"}});
}

}  // namespace
}  // namespace tester::rego::testing
