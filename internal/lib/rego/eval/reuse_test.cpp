// Values reused across evaluations: which rule sets are keyed on the input, and that an
// evaluation that reuses values answers exactly as one that evaluates every rule, over
// sequences of inputs, alternating programs and concurrent threads.
#include "internal/lib/rego/eval/reuse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/lib/rego/compile/compiler.h"
#include "internal/lib/rego/testing/case_table.h"

namespace tester::rego::testing {
namespace {

const char* kPolicy = R"(package t
import rego.v1

default by_role := "none"
by_role := "admin" if input.user.role == 3
by_role := "other" if input.user.role != 3

allowed if input.action in permissions[by_role]
permissions := {"admin": {"read", "write"}, "other": {"read"}, "none": set()}

actions contains a if {
  some role, set in permissions
  role == by_role
  some a in set
}

grants[a] := input.user.role if some a in actions

whole := input
listed contains x if some x in input.xs
picked := input[data.t.field]
field := "action"
clock := time.now_ns() + input.user.role
in_with := x if x := by_role with input.user.role as 3
data_with := x if x := allowed with data.t.permissions as {"other": {"write"}}
add_role(x) := x + input.user.role
through_function := add_role(10)
const := 1
five := [input.a, input.b, input.c, input.d, input.e]
by_name := data.t.tables[input.name]
tables := {"x": 1, "y": 2}
dyn_data := data.t[input.name]

indexed if input.action == "read"
indexed if {
  input.action in {"create", "update"}
  input.user.role >= 2
}

conflict := 1 if input.a == 1
conflict := 2 if input.b == 1

chain := "first" if {
  input.a == 1
} else := "second" if {
  input.b == 1
} else := "neither"

printed if {
  print(input.a)
  input.a == 1
}
)";

std::vector<std::string> Queries() {
  return {"x = data.t.allowed",
          "x = data.t.by_role",
          "x = data.t.actions",
          "x = data.t.grants",
          "x = data.t.whole",
          "x = data.t.listed",
          "x = data.t.picked",
          "x = data.t.clock",
          "x = data.t.in_with",
          "x = data.t.data_with",
          "x = data.t.through_function",
          "x = data.t.five",
          "x = data.t.by_name",
          "x = data.t.dyn_data",
          "x = data.t.conflict",
          "x = data.t.indexed",
          "x = data.t.chain",
          "x = data.t.printed",
          "x = data.t.by_role with input.user.role as 1",
          "x = data.t.allowed with data.t.permissions.other as {\"write\"}",
          "x = data.t.through_function with data.t.add_role as 100"};
}

// Inputs with the keyed paths the same, different, missing, or of another kind.
std::vector<std::string> Inputs() {
  return {
      R"({"user": {"role": 3}, "action": "write", "xs": [1, 2], "a": 1, "name": "x"})",
      R"({"user": {"role": 1}, "action": "write", "xs": [1, 2], "b": 1, "name": "y"})",
      R"({"user": {"role": 3}, "action": "read", "xs": [2], "a": 1, "b": 1})",
      R"({"user": {"role": 1}, "action": "read", "c": 2, "d": 3, "e": 4})",
      R"({"user": {"role": "3"}, "action": "read"})",
      R"({"user": [3], "action": 1})",
      R"({"action": "read"})",
      R"([])",
      R"("text")",
      "",
  };
}

std::string Result(const PreparedQuery& q, const std::string& input, EvalOptions eo) {
  return ResultJson(q.Eval(Context(), Json(input), eo));
}

TEST(ReuseTest, KeyedOnlyOnConstantInputPathsAndNothingElseThatChanges) {
  auto prog = Compile({{"t.rego", kPolicy}}, "x = data.t.allowed", {});
  ASSERT_FALSE(prog.err) << prog.err.Text();
  std::map<std::string, std::size_t> keys;
  for (const auto& rs : prog.value->ruleSets) keys[rs->name] = rs->inputKeys.size();
  const std::map<std::string, std::size_t> want{
      {"data.t.by_role", 1},    // input.user.role
      {"data.t.allowed", 2},    // ... and input.action
      {"data.t.actions", 1},    // through by_role
      {"data.t.grants", 1},     // its own reference and actions' are the same path
      {"data.t.whole", 0},      // the whole input
      {"data.t.listed", 1},     // input.xs, whatever it holds
      {"data.t.picked", 0},     // a path through a computed key
      {"data.t.clock", 0},      // the clock
      {"data.t.in_with", 0},    // with
      {"data.t.data_with", 0},  // with
      {"data.t.add_role", 0},   // functions are not kept
      {"data.t.through_function", 1},
      {"data.t.const", 0},  // evaluated once, while preparing
      {"data.t.permissions", 0},
      {"data.t.five", 0},      // too many paths
      {"data.t.by_name", 1},   // a key from the input into a constant
      {"data.t.dyn_data", 0},  // a path through the tree of rules from the input
      {"data.t.indexed", 2},   // rules found by the index on the action keep their test
      {"data.t.conflict", 2},
      {"data.t.chain", 2},
      {"data.t.printed", 0},  // print
  };
  for (const auto& [name, n] : want) {
    ASSERT_TRUE(keys.count(name)) << name;
    EXPECT_EQ(keys[name], n) << name;
  }
}

TEST(ReuseTest, AnswersAsEvaluatingEveryRule) {
  auto q = Prepare({{"t.rego", kPolicy}}, "x = data.t.allowed");
  ASSERT_FALSE(q.err) << q.err.Text();
  EvalOptions off;
  off.reuseValues = false;
  const auto inputs = Inputs();
  for (const std::string& query : Queries()) {
    SCOPED_TRACE(query);
    auto prepared = Prepare({{"t.rego", kPolicy}}, query);
    ASSERT_FALSE(prepared.err) << prepared.err.Text();
    // Three rounds, the inputs in another order each time, the clock moving: later rounds
    // find values kept by earlier ones.
    for (int round = 0; round < 3; ++round) {
      for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& input = inputs[(i * (round + 1) + round) % inputs.size()];
        SCOPED_TRACE(input);
        EvalOptions on;
        on.nowNs = off.nowNs = 1000 + round * 10 + static_cast<std::int64_t>(i);
        EXPECT_EQ(Result(prepared.value, input, on), Result(prepared.value, input, off));
      }
    }
  }
}

TEST(ReuseTest, ProgramsTakingTurnsOnOneThread) {
  const char* a = R"(package t
import rego.v1
allow if input.role == 1
)";
  const char* b = R"(package t
import rego.v1
allow if input.role == 2
)";
  auto qa = Prepare({{"t.rego", a}}, "x = data.t.allow");
  auto qb = Prepare({{"t.rego", b}}, "x = data.t.allow");
  ASSERT_FALSE(qa.err);
  ASSERT_FALSE(qb.err);
  for (int i = 0; i < 20; ++i) {
    const std::string input = R"({"role": )" + std::to_string(1 + i % 2) + "}";
    const bool one = i % 2 == 0;
    EXPECT_EQ(Result(qa.value, input, {}), one ? R"([{"x":true}])" : "[]") << i;
    EXPECT_EQ(Result(qb.value, input, {}), one ? "[]" : R"([{"x":true}])") << i;
  }
  // A program prepared again after the first is released keeps nothing of it.
  for (int i = 0; i < 2; ++i) {
    auto q = Prepare({{"t.rego", i == 0 ? a : b}}, "x = data.t.allow");
    ASSERT_FALSE(q.err);
    EXPECT_EQ(Result(q.value, R"({"role": 1})", {}), i == 0 ? R"([{"x":true}])" : "[]");
  }
}

// Many distinct keys (a user id): more than a rule set keeps, and past the trial after
// which it stops keeping them; then keys that repeat.
TEST(ReuseTest, KeysThatSeldomRepeat) {
  const char* policy = R"(package t
import rego.v1
owner if input.user.id == input.owner
)";
  auto q = Prepare({{"t.rego", policy}}, "x = data.t.owner");
  ASSERT_FALSE(q.err);
  for (int i = 0; i < 600; ++i) {
    const int owner = i % 3 == 0 ? i : i + 1;
    const std::string input = R"({"user": {"id": )" + std::to_string(i % 300) + R"(}, "owner": )" +
                              std::to_string(owner % 300) + "}";
    const bool want = owner % 300 == i % 300;
    ASSERT_EQ(Result(q.value, input, {}), want ? R"([{"x":true}])" : "[]") << i;
  }
}

// A rule that reads nothing of the input but the clock is not a constant of the program:
// a token that expires does so for the evaluations after its expiry.
TEST(ReuseTest, RulesThatReadTheClockAreEvaluatedEachTime) {
  const char* policy = R"(package t
import rego.v1
token := "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJqdWRnZSIsImV4cCI6MjAwMDAwMDAwMH0.G0c_pBSo6wJYKVS3yjegNxy5zEGahHkxZwXPDN3f4PY"
valid := v if [v, _, _] := io.jwt.decode_verify(token, {"secret": "secret"})
)";
  auto q = Prepare({{"t.rego", policy}}, "x = data.t.valid");
  ASSERT_FALSE(q.err) << q.err.Text();
  EvalOptions before, after;
  before.nowNs = 1'999'999'000LL * 1'000'000'000LL;  // the token expires at 2,000,000,000 s
  after.nowNs = 2'000'001'000LL * 1'000'000'000LL;
  EXPECT_EQ(Result(q.value, "", before), R"([{"x":true}])");
  EXPECT_EQ(Result(q.value, "", after), R"([{"x":false}])");
  EXPECT_EQ(Result(q.value, "", before), R"([{"x":true}])");
}

TEST(ReuseTest, ConcurrentEvaluations) {
  auto q = Prepare({{"t.rego", kPolicy}}, "x = data.t.grants");
  ASSERT_FALSE(q.err);
  const auto inputs = Inputs();
  EvalOptions off;
  off.reuseValues = false;
  std::vector<std::string> want;
  for (const std::string& input : inputs) want.push_back(Result(q.value, input, off));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::size_t k = static_cast<std::size_t>(i * 7 + t) % inputs.size();
        if (Result(q.value, inputs[k], {}) != want[k]) wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tester::rego::testing
