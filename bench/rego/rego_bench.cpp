// Decision cost of a prepared query on the example policy (opa/all.rego of this tree) and
// on four RBAC-shaped policies, on one thread and on all threads, with the input built directly as
// values (as the permission service does) and, for comparison, decoded from JSON text; and
// on one thread with no values reused between decisions.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "internal/lib/rego/builtins/graphql/parser.h"
#include "internal/lib/rego/builtins/graphql/schema.h"
#include "internal/lib/rego/builtins/graphql/validate.h"
#include "internal/lib/rego/rego.h"

namespace {

using namespace tester::rego;

const char* kRoleCheck = R"(package problem.rbac
import rego.v1

default allow := false

allow if input.user.role == 3

allow if {
  input.action == "read"
}

allow if {
  input.action in {"create", "update"}
  input.user.role == 2
}
)";

const char* kTables = R"(package problem.rbac
import rego.v1

roles := {0: "spectator", 1: "participant", 2: "moderator", 3: "admin"}

permissions := {
  "spectator": {"read"},
  "participant": {"read"},
  "moderator": {"read", "create", "update"},
  "admin": {"read", "create", "update", "delete"},
}

default allow := false

allow if {
  role := roles[input.user.role]
  permissions[role][input.action]
}
)";

const char* kPartialSets = R"(package problem.rbac
import rego.v1

permissions := {
  "spectator": ["read"],
  "participant": ["read"],
  "moderator": ["read", "create", "update"],
  "admin": ["read", "create", "update", "delete"],
}

role_names := ["spectator", "participant", "moderator", "admin"]

user_roles contains name if {
  some i, name in role_names
  i == input.user.role
}

grants contains [role, action] if {
  some role, actions in permissions
  some action in actions
}

allowed_actions := {action | some [role, action] in grants; user_roles[role]}

default allow := false

allow if input.action in allowed_actions
)";

// Fifty rules, each keyed on the action (or, for a few, on the role), as a policy that
// lists its permissions one rule at a time reads.
const char* ManyRules() {
  static const std::string text = [] {
    const char* standard[] = {"read", "create", "update", "delete"};
    std::string s = "package problem.rbac\nimport rego.v1\n\ndefault allow := false\n";
    for (int i = 0; i < 45; ++i) {
      std::string action = i < 4 ? standard[i] : "action_" + std::to_string(i);
      s += "\nallow if {\n  input.action == \"" + action +
           "\"\n  input.user.role >= " + std::to_string(i % 4) + "\n  input.user.user_id != 0\n}\n";
    }
    for (int i = 0; i < 5; ++i) {
      s += "\nallow if {\n  input.user.role == " + std::to_string(10 + i) +
           "\n  input.action != \"\"\n}\n";
    }
    return s;
  }();
  return text.c_str();
}

// The policy that the service ships for local runs.
const char* ExamplePolicy() {
  static const std::string text = [] {
    std::ifstream in(TESTER_EXAMPLE_POLICY);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", TESTER_EXAMPLE_POLICY);
      std::abort();
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return text.c_str();
}

const PreparedQuery& Prepared(const char* policy) {
  static std::map<const char*, PreparedQuery> cache;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(policy);
  if (it != cache.end()) return it->second;
  auto r = Prepare({{"all.rego", policy}}, "allow = data.problem.rbac.allow");
  if (r.err) {
    std::fprintf(stderr, "prepare: %s\n", r.err.Text().c_str());
    std::abort();
  }
  return cache.emplace(policy, std::move(r.value)).first->second;
}

Value Input(std::int64_t role, const char* action) {
  Value user =
      Value::Object({{Value::String("user_id"), Value::Int(7)},
                     {Value::String("role"), Value::Int(role)},
                     {Value::String("updated_at"), Value::String("2024-05-01T10:00:00Z")}});
  return Value::Object(
      {{Value::String("user"), user}, {Value::String("action"), Value::String(action)}});
}

// reuse: EvalOptions::reuseValues. The eight inputs repeat, so with it on every decision
// after the first eight finds the rules' values kept; off, every rule is evaluated each time
// (what a stream of inputs that never repeat costs).
void Decide(benchmark::State& state, const char* policy, bool reuse) {
  const PreparedQuery& q = Prepared(policy);
  EvalOptions options;
  options.reuseValues = reuse;
  const char* actions[] = {"read", "create", "update", "delete"};
  Value inputs[8];
  for (int i = 0; i < 8; ++i) inputs[i] = Input(i % 4, actions[(i / 2) % 4]);
  tester::Context ctx;
  std::size_t n = 0, allowed = 0;
  for (auto _ : state) {
    auto rs = q.Eval(ctx, inputs[n++ & 7], options);
    if (rs.err || rs.value.empty()) {
      state.SkipWithError("evaluation failed");
      break;
    }
    allowed += rs.value[0].Get("allow")->IsTrue() ? 1 : 0;
  }
  benchmark::DoNotOptimize(allowed);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void DecideFromJson(benchmark::State& state, const char* policy) {
  const PreparedQuery& q = Prepared(policy);
  std::string text =
      R"({"user":{"user_id":7,"role":1,"updated_at":"2024-05-01T10:00:00+03:00"},"action":"read"})";
  tester::Context ctx;
  for (auto _ : state) {
    auto input = ParseJson(text);
    auto rs = q.Eval(ctx, input.value);
    benchmark::DoNotOptimize(rs);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

int Threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

BENCHMARK_CAPTURE(Decide, example, ExamplePolicy(), true)
    ->Threads(1)
    ->Threads(Threads())
    ->UseRealTime();
BENCHMARK_CAPTURE(Decide, role_check, kRoleCheck, true)
    ->Threads(1)
    ->Threads(Threads())
    ->UseRealTime();
BENCHMARK_CAPTURE(Decide, tables, kTables, true)->Threads(1)->Threads(Threads())->UseRealTime();
BENCHMARK_CAPTURE(Decide, partial_sets, kPartialSets, true)
    ->Threads(1)
    ->Threads(Threads())
    ->UseRealTime();
BENCHMARK_CAPTURE(Decide, many_rules, ManyRules(), true)
    ->Threads(1)
    ->Threads(Threads())
    ->UseRealTime();
BENCHMARK_CAPTURE(Decide, example_every_rule, ExamplePolicy(), false)->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(Decide, partial_sets_every_rule, kPartialSets, false)->Threads(1)->UseRealTime();
BENCHMARK_CAPTURE(DecideFromJson, role_check, kRoleCheck)->Threads(1)->UseRealTime();

// A query on one line (as clients send them) that keeps every rule against
// kGraphqlQuerySchema, of about bytes.
std::string GraphqlQuery(std::size_t bytes) {
  std::string q = "query Q($v: Int = 1) {";
  for (int i = 0; q.size() < bytes; ++i) {
    q += "  f" + std::to_string(i) +
         ": field(a: $v, b: [\"s\", \"t\"], c: {k: ENUM}) @skip(if: false) "
         "{ x y ...F ... on T { z } } ";
  }
  return q + "} fragment F on T { w }";
}

constexpr char kGraphqlQuerySchema[] =
    "type Query { field(a: Int, b: [String], c: In): T } type T { x: Int y: Int z: Int w: Int }"
    " input In { k: E } enum E { ENUM }";

// A schema that keeps every rule, of about bytes.
std::string GraphqlSchema(std::size_t bytes) {
  std::string s =
      "directive @d on OBJECT\ninterface I { f(a: Int = 1, b: [String!]): [I!]! }\n"
      "interface J { g: String }\ntype Query { t0: T0 }\n";
  for (int i = 0; s.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    s += "\"\"\"Type " + n + "\"\"\"\ntype T" + n +
         " implements I & J @d {\n  f(a: Int = 1, b: [String!]): [T" + n +
         "!]!\n  g: String\n  e: E" + n + "\n}\nenum E" + n + " { A B C }\ninput In" + n +
         " { x: Int y: String = \"z\" }\n";
  }
  return s;
}

// Reading GraphQL is linear in the document: a query and a schema of 64 KiB, 1 MiB and 4 MiB
// (bytes/s should stay about flat across the sizes).
void GraphqlParse(benchmark::State& state, bool schema) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string text = schema ? GraphqlSchema(bytes) : GraphqlQuery(bytes);
  for (auto _ : state) {
    auto parsed = schema ? tester::rego::bi::graphql::ParseSchema(text)
                         : tester::rego::bi::graphql::ParseQuery(text);
    if (!parsed.ok) state.SkipWithError(parsed.error.message.c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(GraphqlParse, query, false)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GraphqlParse, schema, true)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);

// Building (and checking) a schema, and validating a query against one: linear in the input.
void GraphqlValidate(benchmark::State& state, bool schema) {
  namespace gql = tester::rego::bi::graphql;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const std::string text = schema ? GraphqlSchema(bytes) : GraphqlQuery(bytes);
  const gql::Parsed parsed = schema ? gql::ParseSchema(text) : gql::ParseQuery(text);
  const gql::Parsed querySchema = gql::ParseSchema(kGraphqlQuerySchema);
  const gql::SchemaResult against = gql::BuildSchema(querySchema.document);
  if (!parsed.ok) state.SkipWithError(parsed.error.message.c_str());
  for (auto _ : state) {
    std::string error;
    if (schema) {
      error = gql::BuildSchema(parsed.document).error;
    } else {
      error = gql::ValidateQuery(against.schema, parsed.document).message;
    }
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(GraphqlValidate, query, false)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(GraphqlValidate, schema, true)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
