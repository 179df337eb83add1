// Values reused across evaluations: which rule sets are keyed on the input, and that an
// evaluation that reuses values answers exactly as one that evaluates every rule, over
// sequences of inputs, alternating programs and concurrent threads.
#include "internal/lib/rego/eval/reuse.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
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

// Random sequences of inputs, on several threads, each evaluated with reuse on and off:
// the answers are the same. The inputs mix 1, 1.0 and 1e0 (equal numbers that print
// differently), strings that read like numbers, values too large to be keys, a clock that
// moves past a certificate's expiry and a token's.
TEST(ReuseTest, RandomSequencesAnswerAsWithoutReuse) {
  // A self-signed certificate valid from 2024-01-01 to 2025-01-01 (twice: root and leaf).
  const char* policy = R"(package t
import rego.v1
v := input.n
s := sprintf("%v", [input.n])
both := [v, s, input.n + 0]
typed := type_name(input.n)
big := count(input.big)
token := "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJqdWRnZSIsImV4cCI6MjAwMDAwMDAwMH0.G0c_pBSo6wJYKVS3yjegNxy5zEGahHkxZwXPDN3f4PY"
valid := [v, input.n] if [v, _, _] := io.jwt.decode_verify(token, {"secret": "secret"})
now := time.now_ns() > 2000000000000000000
)";
  const std::vector<std::string> numbers = {"1",    "1.0",   "1e0",       "\"1\"",      "2",
                                            "2.50", "2.5",   "-0",        "0",          "null",
                                            "[1]",  "[1.0]", "{\"a\":1}", "{\"a\":1.0}"};
  const std::string big = "[" + std::string(3000, '1') + "]";
  std::vector<std::string> queries = {"x = data.t.v",     "x = data.t.s",   "x = data.t.both",
                                      "x = data.t.typed", "x = data.t.big", "x = data.t.valid",
                                      "x = data.t.now"};
  std::vector<PreparedQuery> prepared;
  for (const auto& query : queries) {
    auto q = Prepare({{"t.rego", policy}}, query);
    ASSERT_FALSE(q.err) << q.err.Text();
    prepared.push_back(std::move(q.value));
  }
  std::atomic<int> wrong{0}, evaluated{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      std::uint32_t seed = 2654435761u * static_cast<std::uint32_t>(t + 1);
      auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
      };
      for (int i = 0; i < 400; ++i) {
        const std::string& n = numbers[next() % numbers.size()];
        const std::string input =
            R"({"n": )" + n + R"(, "big": )" + (next() % 4 == 0 ? big : std::string("[1]")) + "}";
        EvalOptions on, off;
        off.reuseValues = false;
        // Before and after 2,000,000,000 s, when the token expires.
        on.nowNs = off.nowNs =
            (1'999'999'990LL + static_cast<std::int64_t>(next() % 20)) * 1'000'000'000LL;
        const PreparedQuery& q = prepared[next() % prepared.size()];
        if (Result(q, input, on) != Result(q, input, off)) wrong.fetch_add(1);
        evaluated.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << "of " << evaluated.load();

  // The case that showed it: 1.0 after 1.
  auto q = Prepare({{"t.rego", policy}}, "x = {\"s\": data.t.s, \"v\": data.t.v}");
  ASSERT_FALSE(q.err);
  EXPECT_EQ(Result(q.value, R"({"n": 1})", {}), R"([{"x":{"s":"1","v":1}}])");
  EXPECT_EQ(Result(q.value, R"({"n": 1.0})", {}), R"([{"x":{"s":"1.0","v":1.0}}])");
}

// A root and a leaf certificate, valid from `from` to `to`, in PEM.
std::string ChainPem(std::time_t from, std::time_t to) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::string pem;
  X509* root = nullptr;
  for (const char* cn : {"root", "leaf"}) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), root ? 2 : 1);
    ASN1_TIME_set(X509_getm_notBefore(x), from);
    ASN1_TIME_set(X509_getm_notAfter(x), to);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(x, root ? X509_get_subject_name(root) : name);
    X509_set_pubkey(x, key);
    if (!root) {
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
      for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                std::pair{NID_key_usage, "critical,keyCertSign"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
      }
    }
    X509_sign(x, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.append(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    if (root)
      X509_free(x);
    else
      root = x;
  }
  X509_free(root);
  EVP_PKEY_free(key);
  return pem;
}

// Certificates are verified at the evaluation's own time: a chain valid from 2020 to 2030
// is valid at a clock of 2025 and not at one of 2031, though the chain is a constant of the
// policy (no longer evaluated once while preparing) and its value could be kept.
TEST(ReuseTest, CertificatesAreVerifiedAtTheEvaluationsTime) {
  const std::string policy = "package t\nimport rego.v1\ncerts := `" +
                             ChainPem(1577836800, 1893456000) +  // 2020-01-01, 2030-01-01
                             "`\nvalid := v if [v, _] := "
                             "crypto.x509.parse_and_verify_certificates(certs)\n"
                             "keyed := [valid, input.role]\n";
  for (const char* query : {"x = data.t.valid", "x = data.t.keyed[0]"}) {
    SCOPED_TRACE(query);
    auto q = Prepare({{"t.rego", policy}}, query);
    ASSERT_FALSE(q.err) << q.err.Text();
    EvalOptions in2025, in2031;
    in2025.nowNs = 1735689600LL * 1'000'000'000LL;
    in2031.nowNs = 1924992000LL * 1'000'000'000LL;
    EXPECT_EQ(Result(q.value, R"({"role": 1})", in2025), R"([{"x":true}])");
    EXPECT_EQ(Result(q.value, R"({"role": 1})", in2031), R"([{"x":false}])");
    EXPECT_EQ(Result(q.value, R"({"role": 1})", in2025), R"([{"x":true}])");
  }
  // What the registry says of the built-ins that this turns on.
  const Builtin* verify = FindBuiltin("crypto.x509.parse_and_verify_certificates");
  ASSERT_NE(verify, nullptr);
  EXPECT_FALSE(verify->deterministic);
  EXPECT_FALSE(FindBuiltin("time.now_ns")->deterministic);
  EXPECT_FALSE(FindBuiltin("rand.intn")->deterministic);
  EXPECT_FALSE(FindBuiltin("io.jwt.decode_verify")->deterministic);
  EXPECT_TRUE(FindBuiltin("crypto.x509.parse_certificates")->deterministic);
  EXPECT_TRUE(FindBuiltin("sprintf")->deterministic);
  EXPECT_TRUE(FindBuiltin("re_match")->deterministic);  // a renamed copy keeps its flag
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
