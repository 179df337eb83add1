#include "internal/lib/rego/rego.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/lib/rego/testing/case_table.h"

namespace tester::rego {
namespace {

using testing::ExpectResult;
using testing::Json;

// Evaluates query against one module and gives the result set as JSON, or the error.
std::string Evaluate(const std::string& module, const std::string& query,
                     const std::string& input = "", bool strict = false) {
  // An empty module text adds no module, so the query is compiled alone. Otherwise the module is
  // named test.rego, the file name that the expected error positions start with.
  std::vector<std::pair<std::string, std::string>> mods;
  if (!module.empty()) mods.emplace_back("test.rego", module);
  EvalOptions eo;
  eo.strictBuiltinErrors = strict;
  return testing::EvaluateModules(mods, query, input, PrepareOptions(), eo);
}

// The fields are bare pointers, so the texts must outlive the table; literals and the local module
// constants do. An empty input stands for no input document.
struct Case {
  const char* name;
  const char* module;
  const char* query;
  const char* input;
  const char* want;  // JSON result set, or a substring of the error after "error: "
};

// Built-in errors are not strict here, so a failing built-in call shows as an undefined value. The
// trace adds the case name to a failure, which would otherwise point at this shared loop.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResult(Evaluate(c.module, c.query, c.input), c.want);
  }
}

// Columns count from 1: in `p := 1 ^ 2` the caret is the eighth character, hence 2:8. The unclosed
// body ends with a newline, so its end of input is at 4:1, on the line after the last text.
TEST(RegoErrorsTest, BadModulesAreReportedWithPositions) {
  // The syntax cases use the query x = 1, which reads nothing from the module: a module has to
  // parse even when the query does not need it. Errors in the query itself carry the file name
  // "query".
  const std::vector<Case> cases = {
      {"missing package", "p := 1", "x = 1", "",
       "error: test.rego:1:1: rego_parse_error: unexpected ident p: expected package"},
      {"unterminated string", "package a\np := \"abc", "x = 1", "",
       "error: test.rego:2:6: rego_parse_error: non-terminated string"},
      {"bad token", "package a\np := 1 ^ 2", "x = 1", "",
       "error: test.rego:2:8: rego_parse_error: unexpected character '^'"},
      {"unclosed body", "package a\np if {\n  true\n", "x = 1", "",
       "error: test.rego:4:1: rego_parse_error: unexpected eof token"},
      {"v1 needs if", "package a\nimport rego.v1\np { true }", "x = 1", "",
       "error: test.rego:3:3: rego_parse_error: `if` keyword is required before rule body"},
      {"unknown function", "package a\np if foo(1)", "x = data.a.p", "",
       "error: test.rego:2:6: rego_type_error: undefined function foo"},
      {"unsafe variable", "package a\np if { x > 1 }", "x = data.a.p", "",
       "error: test.rego:2:8: rego_unsafe_var_error: var x is unsafe"},
      {"unsafe head", "package a\np := y if { true }", "x = data.a.p", "",
       "error: rego_unsafe_var_error: var y is unsafe"},
      {"recursion", "package a\np if q\nq if p", "x = data.a.p", "",
       "error: rego_recursion_error: rule data.a.p is recursive"},
      {"conflicting kinds", "package a\np := 1\np contains 2", "x = data.a.p", "",
       "error: rego_type_error: conflicting rules data.a.p found"},
      {"two defaults", "package a\ndefault p := 1\ndefault p := 2", "x = data.a.p", "",
       "error: multiple default rules data.a.p found"},
      {"arity", "package a\nf(x) := x\np := f(1, 2, 3)", "x = data.a.p", "",
       "error: function data.a.f has arity 1, got 3 arguments"},
      {"bad query", "package a\np := 1", "x = = 1", "", "error: query:1:5: rego_parse_error"},
  };
  RunTable(cases);
}

// Hostile policies end in an error or a sane value, never in a crash of the process.
TEST(RegoErrorsTest, HostileModulesFailCleanly) {
  // The module is an owning string because one case builds its text at run time; the bare pointers
  // of Case would be left dangling by such a temporary.
  struct HostileCase {
    const char* name;
    std::string module;
    std::string wantPrefix;
  };
  // The two sprintf widths take different paths to the same answer: the first fits in 64 bits and
  // is merely absurd, the second does not fit at all. An oversized version component makes the
  // comparison undefined, while an oversized numeric pre-release part is still compared by value,
  // so 23 nines rank above 9.
  const HostileCase cases[] = {
      {"deep nesting", "package p\nx := " + std::string(4000, '[') + "1", "error: test.rego:2:"},
      {"absurd sprintf width", "package p\nx := sprintf(\"%66666666666666v\", [1])",
       R"([{"x":"%!(BADWIDTH))"},
      {"sprintf width beyond 64 bits",
       "package p\nx := sprintf(\"%999999999999999999999999v\", [1])", R"([{"x":"%!(BADWIDTH))"},
      {"semver component beyond 64 bits is not a version",
       "package p\nx := semver.compare(\"1.0.99999999999999999999999\", \"1.0.0\")", "[]"},
      {"long numeric pre-release parts compare",
       "package p\nx := semver.compare(\"1.0.0-99999999999999999999999\", \"1.0.0-9\")",
       R"([{"x":1}])"},
  };
  // Only the start of the output is compared: rfind with position 0 can match nowhere else. This
  // leaves the exact column of the nesting error and the text after BADWIDTH open.
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Evaluate(c.module, "x = data.p.x");
    EXPECT_EQ(got.rfind(c.wantPrefix, 0), 0U) << got;
  }
}

// Undefined and false both fail an expression and both satisfy `not`, but only false can be bound
// to a variable.
TEST(RegoEvalTest, UndefinedIsNotFalse) {
  const char* mod = R"(package t
import rego.v1
p if input.x == 1
q := false
default r := "default"
r := "one" if input.x == 1
)";
  // The same rule q gives a solution in `x = data.t.q`, where false is bound to x, and none as the
  // bare expression `data.t.q`, where false fails.
  const std::vector<Case> cases = {
      {"undefined rule gives no result", mod, "x = data.t.p", R"({"x": 2})", "[]"},
      {"defined rule", mod, "x = data.t.p", R"({"x": 1})", R"([{"x":true}])"},
      {"false is a value", mod, "x = data.t.q", "", R"([{"x":false}])"},
      {"false fails an expression", mod, "data.t.q", "", "[]"},
      {"not of undefined holds", mod, "not data.t.p", R"({"x": 2})", "[{}]"},
      {"not of false holds", mod, "not data.t.q", "", "[{}]"},
      {"default applies", mod, "x = data.t.r", R"({"x": 2})", R"([{"x":"default"}])"},
      {"default overridden", mod, "x = data.t.r", R"({"x": 1})", R"([{"x":"one"}])"},
      {"missing input", mod, "x = input.y", R"({"x": 1})", "[]"},
  };
  RunTable(cases);
}

// A conflict needs two different values for one key, call or rule; two bodies that agree on 1 are
// accepted.
TEST(RegoEvalTest, ConflictsAreErrors) {
  // Each failing case makes two definitions hold at once: f(5) passes both x > 0 and x > 1, giving
  // 1 and 2, and the comprehension yields key "a" once with 1 and once with 2.
  const std::vector<Case> cases = {
      {"complete rule", "package t\np := 1 if true\np := 2 if true", "x = data.t.p", "",
       "error: eval_conflict_error: complete rules must not produce multiple outputs"},
      {"same value is no conflict", "package t\np := 1 if true\np := 1 if true", "x = data.t.p", "",
       R"([{"x":1}])"},
      {"function", "package t\nf(x) := 1 if x > 0\nf(x) := 2 if x > 1\np := f(5)", "x = data.t.p",
       "",
       "error: eval_conflict_error: functions must not produce multiple outputs for same inputs"},
      {"object keys", "package t\np[k] := v if { some k, v in {\"a\": 1}; true }\np[\"a\"] := 2",
       "x = data.t.p", "", "error: eval_conflict_error: object keys must be unique"},
      {"object comprehension", "package t\np := {k: v | some v in [1, 2]; k := \"a\"}",
       "x = data.t.p", "", "error: eval_conflict_error: object keys must be unique"},
  };
  RunTable(cases);
}

// Sets are written as JSON arrays in the results, so ["alice"] is the partial set admins.
TEST(RegoEvalTest, RuleKinds) {
  const char* mod = R"(package t
import rego.v1
roles := {"alice": "admin", "bob": "viewer"}
admins contains name if {
  some name, role in roles
  role == "admin"
}
by_role[role] := names if {
  some role in {"admin", "viewer"}
  names := {n | roles[n] == role}
}
a.b[c].d := c if some c in ["x", "y"]
grade(s) := "high" if s >= 90
else := "mid" if s >= 50
else := "low"
f(1) := "one"
f(x) := "other" if x != 1
multi if input.a
multi if input.b
)";
  // grade(60) fails s >= 90 and stops at the second branch, and grade(1) falls through to the
  // unconditional one. f(2) does not match the constant parameter 1, so only the second definition
  // answers. With only input.b given, the first body of multi is undefined and the second still
  // makes the rule hold.
  const std::vector<Case> cases = {
      {"partial set", mod, "x = data.t.admins", "", R"([{"x":["alice"]}])"},
      {"partial object", mod, "x = data.t.by_role.viewer", "", R"([{"x":["bob"]}])"},
      {"ref head", mod, "x = data.t.a", "", R"([{"x":{"b":{"x":{"d":"x"},"y":{"d":"y"}}}}])"},
      {"else chain first", mod, "x = data.t.grade(95)", "", R"([{"x":"high"}])"},
      {"else chain middle", mod, "x = data.t.grade(60)", "", R"([{"x":"mid"}])"},
      {"else chain last", mod, "x = data.t.grade(1)", "", R"([{"x":"low"}])"},
      {"function definitions by pattern", mod, "x = [data.t.f(1), data.t.f(2)]", "",
       R"([{"x":["one","other"]}])"},
      {"bodies are or", mod, "data.t.multi", R"({"b": true})", "[{}]"},
      {"iteration over a partial set", mod, "data.t.admins[x]", "", R"([{"x":"alice"}])"},
  };
  RunTable(cases);
}

// The inputs are chosen so that a wrong precedence or a leaked local changes the answer.
TEST(RegoEvalTest, AndOrKeywords) {
  const char* mod = R"(package t
import future.keywords.and
import future.keywords.or
import future.keywords.not
either if input.a or input.b
both if input.a and input.b
mixed if input.a or input.b and input.c
negated if not input.a or input.b
scoped if {
  { x := 1; x > 0 } and { x := -1; x < 0 }
}
guarded if is_number(input.a) and to_number(input.a) > 0
none_of if not { input.a or input.b }
once := [1 | true or true]
filtered := [n | some n in input.xs; n < 0 or n > 10]
with_all if input.a and input.b with input as {"a": 1, "b": 2}
)";
  // For mixed, a or (b and c) is true with only a true, while (a or b) and c would fail. For
  // negated with a and b true, (not a) or b holds, while not (a or b) would not. In once, both
  // operands hold but the body succeeds a single time, giving [1] and not [1,1]. A to_number that
  // fails on "s" would also end in "[]" for guarded, so only the strict evaluation after the table
  // can tell a skipped call from a failed one.
  const std::vector<Case> cases = {
      {"or: rhs decides", mod, "x = data.t.either", R"({"a": false, "b": 1})", R"([{"x":true}])"},
      {"or: undefined lhs and false rhs", mod, "x = data.t.either", R"({"b": false})", "[]"},
      {"and: false rhs", mod, "x = data.t.both", R"({"a": 1, "b": false})", "[]"},
      {"and binds tighter than or", mod, "x = data.t.mixed",
       R"({"a": true, "b": false, "c": false})", R"([{"x":true}])"},
      {"not binds tighter than or", mod, "x = data.t.negated", R"({"a": true, "b": true})",
       R"([{"x":true}])"},
      {"operands have their own locals", mod, "x = data.t.scoped", "", R"([{"x":true}])"},
      {"and stops at a failed operand", mod, "x = data.t.guarded", R"({"a": "s"})", "[]"},
      {"not of a body", mod, "x = data.t.none_of", R"({"a": false})", R"([{"x":true}])"},
      {"not of a body, one operand holds", mod, "x = data.t.none_of", R"({"b": 1})", "[]"},
      {"or holds once", mod, "x = data.t.once", "", R"([{"x":[1]}])"},
      {"or as a comprehension filter", mod, "x = data.t.filtered", R"({"xs": [-1, 5, 12]})",
       R"([{"x":[-1,12]}])"},
      {"with applies to every operand", mod, "x = data.t.with_all", "", R"([{"x":true}])"},
      {"keywords need their import", "package t\np if input.a or input.b\n", "data.t.p", "",
       "error: rego_parse_error"},
  };
  RunTable(cases);
  // The right-hand side is not evaluated when the left decides.
  EXPECT_EQ(Evaluate(mod, "x = data.t.guarded", R"({"a": "s"})", true), "[]");
}

// Rules keyed on input paths are found through an index; the answers must be those of
// evaluating every rule.
TEST(RegoEvalTest, RulesKeyedOnTheInput) {
  // The module mixes equality on either side, set membership, two key paths, a rule without a key
  // and else chains, since an index has to treat each of them correctly or leave the rule in.
  const char* mod = R"(package t
import rego.v1
default allow := false
allow if {
  input.action == "read"
}
allow if {
  "write" == input.action
  input.user.role >= 2
}
allow if {
  input.action in {"create", "update"}
  input.user.role == 3
}
allow if input.user.role == 9
allow if input.user.role == 1.5
allow if input.override
names contains "reader" if input.action == "read"
names contains "writer" if input.action = "write"
names contains "anyone" if input.user
grade := "a" if input.action == "x"
else := "b"
grade := "c" if input.action == "y"
grade := "d" if input.action == "z"
)";
  // A skipped rule would show as a wrong answer. With action "q" the first grade rule does not
  // match its key, yet its else must still give "b". With "y" that same "b" meets "c" from the
  // keyed rule, so the right answer is a conflict. The `with` case has "delete" in the input and
  // "read" in the replacement: the lookup has to use the replaced value.
  const std::vector<Case> cases = {
      {"keyed rule", mod, "x = data.t.allow", R"({"action": "read"})", R"([{"x":true}])"},
      {"constant on the left", mod, "x = data.t.allow",
       R"({"action": "write", "user": {"role": 2}})", R"([{"x":true}])"},
      {"keyed rule whose other condition fails", mod, "x = data.t.allow",
       R"({"action": "write", "user": {"role": 1}})", R"([{"x":false}])"},
      {"member of a set", mod, "x = data.t.allow", R"({"action": "update", "user": {"role": 3}})",
       R"([{"x":true}])"},
      {"second key path", mod, "x = data.t.allow", R"({"action": "delete", "user": {"role": 9}})",
       R"([{"x":true}])"},
      {"numbers compare by value", mod, "x = data.t.allow", R"({"user": {"role": 9.0}})",
       R"([{"x":true}])"},
      {"unkeyed rule", mod, "x = data.t.allow", R"({"action": "delete", "override": true})",
       R"([{"x":true}])"},
      {"key path missing", mod, "x = data.t.allow", R"({"user": "alice"})", R"([{"x":false}])"},
      {"no input", mod, "x = data.t.allow", "", R"([{"x":false}])"},
      {"with replaces the key", mod, R"(x = data.t.allow with input.action as "read")",
       R"({"action": "delete"})", R"([{"x":true}])"},
      {"multi-value rules", mod, "x = data.t.names", R"({"action": "write", "user": {}})",
       R"([{"x":["anyone","writer"]}])"},
      {"else branches are not skipped", mod, "x = data.t.grade", R"({"action": "q"})",
       R"([{"x":"b"}])"},
      {"keyed rule among else chains", mod, "x = data.t.grade", R"({"action": "y"})",
       "error: eval_conflict_error"},
  };
  RunTable(cases);
}

// These queries run without a module, so they exercise the query body alone.
TEST(RegoEvalTest, UnificationAndIteration) {
  // Unification binds from both sides: [x, 2] = [1, y] sets x to 1 and y to 2. In the reordering
  // case x > 1 is written first but can only be evaluated once x = 2 has bound x. `every` over an
  // empty array holds although its body is false, because there is no member to fail it.
  const std::vector<Case> cases = {
      {"array destructuring", "", "[x, [y, 3]] = [1, [2, 3]]", "", R"([{"x":1,"y":2}])"},
      {"object destructuring", "", R"({"a": x, "b": y} = {"a": 1, "b": [2]})", "",
       R"([{"x":1,"y":[2]}])"},
      {"mismatch fails", "", "[x, 2] = [1, 3]", "", "[]"},
      {"two patterns", "", "[x, 2] = [1, y]", "", R"([{"x":1,"y":2}])"},
      {"iteration binds keys", "", R"(x = {"a": 1, "b": 2}[k]; x > 1)", "", R"([{"k":"b","x":2}])"},
      {"some in with key", "", R"(some k, v in ["a", "b"]; v == "b")", "", R"([{"k":1,"v":"b"}])"},
      {"every holds", "", "every x in [1, 2] { x > 0 }", "", "[{}]"},
      {"every fails", "", "every x in [1, 2] { x > 1 }", "", "[]"},
      {"every over empty", "", "every x in [] { false }", "", "[{}]"},
      {"membership", "", "x := 2 in {1, 2}", "", R"([{"x":true}])"},
      {"key membership", "", R"(x := ("a", 1 in {"a": 1}))", "", R"([{"x":true}])"},
      {"reordering", "", "x > 1; x = 2", "", R"([{"x":2}])"},
      {"comprehensions", "",
       "x := [v * 2 | some v in [1, 2]]; y := {v | some v in [1, 1]}; z := {k: 1 | some k in "
       "[\"a\"]}",
       "", R"([{"x":[2,4],"y":[1],"z":{"a":1}}])"},
      {"set operators", "", "x := {1, 2} & {2, 3}; y := {1} | {2}; z := {1, 2} - {1}", "",
       R"([{"x":[2],"y":[1,2],"z":[2]}])"},
  };
  RunTable(cases);
}

// The expected digits are exact, so arithmetic that passes through a binary double or a wrapping
// 64-bit integer fails here.
TEST(RegoEvalTest, NumbersAndOrdering) {
  // 18446744073709551615 is the largest unsigned 64-bit value, and adding 1 in that type would
  // wrap to 0. As doubles, 0.1 + 0.2 would print as 0.30000000000000004. "héllo" has 5 characters
  // but 6 bytes in UTF-8, so count must not count bytes.
  const std::vector<Case> cases = {
      {"int equals decimal", "", "1 == 1.0", "", "[{}]"},
      {"exact big integers", "", "x := 18446744073709551615 + 1", "",
       R"([{"x":18446744073709551616}])"},
      {"decimals kept", "", "x := 0.1 + 0.2", "", R"([{"x":0.3}])"},
      {"input numbers exact", "", "x := input.n + 1", R"({"n": 12345678901234567890})",
       R"([{"x":12345678901234567891}])"},
      {"division", "", "x := 7 / 2", "", R"([{"x":3.5}])"},
      {"division by zero is undefined", "", "x := 1 / 0", "", "[]"},
      {"ordering across kinds", "", R"(x := sort([{}, [], "a", 1, true, null]))", "",
       R"([{"x":[null,true,1,"a",[],{}]}])"},
      {"string comparison", "", R"("a" < "b")", "", "[{}]"},
      {"count counts characters", "", R"(x := count("héllo"))", "", R"([{"x":5}])"},
  };
  RunTable(cases);
}

TEST(RegoEvalTest, WithReplacesInputDataAndFunctions) {
  // p and q read no input and could be worked out ahead of time as 4 and 3; a `with` on the
  // functions they call must still change them. There is no base data, so limit is undefined until
  // data.config.limit is replaced.
  const char* mod = R"(package t
import rego.v1
allow if input.role == "admin"
limit := data.config.limit
double(x) := x * 2
p := double(2)
q := count([1, 2, 3])
mock_count(_) := 42
)";
  // In the last case the first expression sees the role "admin" and the second sees "user" again,
  // so allow holds and then does not within one query.
  const std::vector<Case> cases = {
      {"input", mod, R"(data.t.allow with input as {"role": "admin"})", "", "[{}]"},
      {"input path", mod, R"(data.t.allow with input.role as "admin")", R"({"role": "user"})",
       "[{}]"},
      {"data path", mod, "x = data.t.limit with data.config.limit as 5", "", R"([{"x":5}])"},
      {"user function by value", mod, "x = data.t.p with data.t.double as 7", "", R"([{"x":7}])"},
      {"built-in by function", mod, "x = data.t.q with count as data.t.mock_count", "",
       R"([{"x":42}])"},
      {"scope ends with the expression", mod,
       R"(data.t.allow with input as {"role": "admin"}; not data.t.allow)", R"({"role": "user"})",
       "[{}]"},
  };
  RunTable(cases);
}

// The same failing call is tried in both modes: by default it leaves x undefined, in strict mode
// it fails the evaluation with the operand message.
TEST(RegoEvalTest, BuiltinErrors) {
  EXPECT_EQ(Evaluate("", R"(x := count(1))"), "[]");
  std::string strict = Evaluate("", "x := count(1)", "", true);
  EXPECT_NE(strict.find("eval_type_error: count: operand 1 must be one of {array, object, set, "
                        "string} but got number"),
            std::string::npos)
      << strict;
  EXPECT_EQ(Evaluate("", R"(x := sprintf("%s-%d-%v", ["a", 5, [1]]))"), R"([{"x":"a-5-[1]"}])");
  EXPECT_EQ(Evaluate("", R"(x := regex.match("^a+$", "aaa"))"), R"([{"x":true}])");
  // Midnight at +01:00 is 23:00 UTC of the day before, so the result is 3600 seconds below the
  // value for midnight UTC, given in nanoseconds.
  EXPECT_EQ(Evaluate("", R"(x := time.parse_rfc3339_ns("2024-01-01T00:00:00+01:00"))"),
            R"([{"x":1704063600000000000}])");
}

// Evaluate passes default options with v0 false, so this module is accepted in the old syntax
// without the caller asking for it. It has no `if`, and users[name] without a value defines a set.
TEST(RegoEvalTest, ReadsRegoV0) {
  const char* v0 = R"(package t
default allow = false
allow { input.role == "admin" }
users[name] { name := input.names[_] }
)";
  EXPECT_EQ(Evaluate(v0, "x = data.t.allow", R"({"role": "admin"})"), R"([{"x":true}])");
  EXPECT_EQ(Evaluate(v0, "x = data.t.users", R"({"names": ["a", "b"]})"), R"([{"x":["a","b"]}])");
}

// The permission service's use: one prepared query, evaluated from many threads at once.
TEST(RegoConcurrencyTest, OnePreparedQueryManyThreads) {
  const char* policy = R"(package problem.rbac
import rego.v1
default allow := false
perms := {0: {"read"}, 1: {"read"}, 2: {"read", "create", "update"}, 3: {"read", "create", "update", "delete"}}
allow if input.action in perms[input.user.role]
)";
  // Prepared once, before any thread starts; the threads then share only this query, the action
  // names and the atomic counter.
  auto q = Prepare({{"all.rego", policy}}, "allow = data.problem.rbac.allow");
  ASSERT_FALSE(q.err) << q.err.Text();
  const char* actions[] = {"read", "create", "update", "delete"};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and has to outlive them, which the joins below ensure.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Any 16 iterations starting at a multiple of 4 cover all 16 pairs of role and action,
        // since role changes with every step and action with every fourth. Adding t makes the
        // threads work on different pairs at the same moment.
        int role = (i + t) % 4;
        int action = (i / 4 + t) % 4;
        Value user = Value::Object({{Value::String("user_id"), Value::Int(i)},
                                    {Value::String("role"), Value::Int(role)},
                                    {Value::String("updated_at"), Value::Null()}});
        Value input = Value::Object({{Value::String("user"), user},
                                     {Value::String("action"), Value::String(actions[action])}});
        auto rs = q.value.Eval(Context(), input);
        // The policy restated on indexes: everyone may read (0), role 2 may do all but delete (3),
        // and role 3 may do everything.
        bool want = action == 0 || (role == 2 && action < 3) || role == 3;
        // The default makes allow defined even when access is denied, so an empty result set is as
        // wrong as a wrong value. The size is checked before rs.value[0] is read.
        if (rs.err || rs.value.size() != 1 || !rs.value[0].Get("allow") ||
            rs.value[0].Get("allow")->IsTrue() != want) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// With n at 5000 the comprehension has 25 million pairs to visit, meant to be far from done when
// the cancellation comes after 20 milliseconds.
TEST(RegoCancellationTest, EvaluationStopsWhenTheContextIsDone) {
  auto q = Prepare({{"t.rego",
                     "package t\nimport rego.v1\nn := numbers.range(1, input.n)\np := count([1 | "
                     "some a in n; some b in n])"}},
                   "x = data.t.p");
  ASSERT_FALSE(q.err) << q.err.Text();
  auto [ctx, cancel] = Context().WithCancel();
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto rs = q.value.Eval(ctx, Json(R"({"n": 5000})"));
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_TRUE(rs.err);
  EXPECT_TRUE(errors::Is(rs.err, ErrCanceled)) << rs.err.Text();
  // A deadline already in the past must fail even the trivial n = 1, which could finish before a
  // check made during the work.
  auto expired = Context().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(q.value.Eval(expired, Json(R"({"n": 1})")).err);
}

// A built-in that builds a huge value notices the end of the call, and that ends the whole
// evaluation: it is not taken for an ordinary built-in error that leaves a value undefined.
TEST(RegoCancellationTest, TheEndOfTheCallInsideABuiltinEndsTheEvaluation) {
  auto q = Prepare(
      {{"t.rego", "package t\nimport rego.v1\ns := {x | some x in numbers.range(0, input.n)}"}},
      "x = data.t.s");
  ASSERT_FALSE(q.err) << q.err.Text();
  // The deadline is set after Prepare, so the 50 milliseconds are spent on the evaluation alone.
  // The options are not strict: an ordinary built-in error would give an empty result here and no
  // error.
  auto ctx = Context().WithDeadline(Context::Clock::now() + std::chrono::milliseconds(50));
  auto rs = q.value.Eval(ctx, Json(R"({"n": 50000000})"));
  ASSERT_TRUE(rs.err);
  EXPECT_TRUE(errors::Is(rs.err, ErrContextDeadlineExceeded)) << rs.err.Text();
}

// Sorting a collection of a million members, and iterating over one, are long steps of
// their own: the end of the call stops them too, and the evaluation fails with the call's
// error instead of going on with what a stopped sort left.
TEST(RegoCancellationTest, TheEndOfTheCallStopsLargeCollections) {
  constexpr std::int64_t n = 1'000'000;
  ValueList xs;
  MemberList byIndex;
  for (std::int64_t i = 0; i < n; ++i) {
    xs.push_back(Value::Int((i * 7919) % n));
    byIndex.emplace_back(Value::Int(i), Value::Bool(true));
  }
  const Value input = Value::Object({{Value::String("xs"), Value::Array(std::move(xs))},
                                     {Value::String("o"), Value::Object(std::move(byIndex))}});
  struct Policy {
    const char* name;
    const char* rule;
  };
  const Policy cases[] = {
      {"set comprehension", "s := {x | some x in input.xs}"},
      {"object comprehension", "s := {x: true | some x in input.xs}"},
      {"multi-value rule", "s contains x if some x in input.xs"},
      {"keyed rule", "s[x] := true if some x in input.xs"},
      {"sort", "s := sort(input.xs)"},
      {"set from a built-in", "s := object.keys(input.o)"},
  };
  for (const Policy& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = Prepare({{"t.rego", std::string("package t\nimport rego.v1\n") + c.rule}},
                     "x = count(data.t.s)");
    ASSERT_FALSE(q.err) << q.err.Text();
    // A short deadline: on a fast machine some of these end within 50 ms.
    auto rs = q.value.Eval(
        Context().WithDeadline(Context::Clock::now() + std::chrono::milliseconds(10)), input);
    EXPECT_TRUE(errors::Is(rs.err, ErrContextDeadlineExceeded)) << rs.err.Text();
    // Done from its second question on: the first is the evaluation's own, before it starts.
    int asked = 0;
    rs = q.value.Eval(Context().WithCancelSource([&asked] { return ++asked > 1; }), input);
    EXPECT_TRUE(errors::Is(rs.err, ErrCanceled)) << rs.err.Text();
  }
}

}  // namespace
}  // namespace tester::rego
