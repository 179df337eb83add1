#include "internal/lib/rego/builtins/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "internal/lib/rego/rego.h"

namespace tester::rego {
namespace {

// The outcome of preparing the query under a selection: "ok" or the error text.
std::string PrepareWith(const std::string& query, BuiltinSelection selection, bool v0) {
  PrepareOptions options;
  options.v0 = v0;
  options.builtins = std::move(selection);
  auto q = Prepare({}, query, options);
  return q.err ? q.err.Text() : "ok";
}

TEST(BuiltinRegistryTest, EveryNameIsRegisteredOnce) {
  std::set<std::string> seen;
  for (const Builtin& b : bi::AllBuiltins()) {
    EXPECT_TRUE(seen.insert(b.name).second) << b.name << " is registered twice";
    EXPECT_EQ(b.network ? nullptr : FindBuiltin(b.name), FindBuiltin(b.name, BuiltinSelection{}))
        << b.name << ": the default selection must keep every built-in but the network ones";
    BuiltinSelection withNetwork;
    withNetwork.network = true;
    EXPECT_EQ(FindBuiltin(b.name), FindBuiltin(b.name, withNetwork))
        << b.name << ": allowing the network keeps every built-in";
    EXPECT_EQ(FindBuiltin(b.name), &b) << b.name;
  }
  EXPECT_GT(seen.size(), 150u);
}

TEST(BuiltinRegistryTest, SelectionDecidesWhatPoliciesMayCall) {
  struct Case {
    const char* name;
    const char* query;
    std::vector<std::string> allow, deny;
    const char* want;  // "ok" or a substring of the error
    bool v0 = false;   // the query is read as Rego v0
    bool network = false;
  };
  const Case cases[] = {
      {"everything by default", "x := net.cidr_is_valid(\"10.0.0.0/8\")", {}, {}, "ok"},
      {"a denied name is undefined",
       "test.sleep(\"1ms\")",
       {},
       {"test.sleep"},
       "undefined function test.sleep"},
      {"deny leaves the rest", "x := count([1])", {}, {"test.sleep"}, "ok"},
      {"a denied namespace",
       "x := net.cidr_contains(\"10.0.0.0/8\", \"10.1.2.3\")",
       {},
       {"net.*"},
       "undefined function net.cidr_contains"},
      {"an allowed name", "x := count([1])", {"count"}, {}, "ok"},
      {"outside the allow-list", "x := sum([1])", {"count"}, {}, "undefined function sum"},
      {"operators stay with an allow-list", "x := 1 + 2; x == 3; 1 in {1}", {"count"}, {}, "ok"},
      {"deny wins over allow", "x := count([1])", {"count"}, {"count"}, "undefined function count"},
      {"an old name is there in v0", "re_match(\"a\", \"a\")", {}, {}, "ok", true},
      {"an old name follows its function",
       "re_match(\"a\", \"a\")",
       {},
       {"regex.match"},
       "undefined function re_match",
       true},
      {"an old name denied by itself",
       "re_match(\"a\", \"a\")",
       {},
       {"re_match"},
       "undefined function re_match",
       true},
      {"an old name allowed by the new one",
       "re_match(\"a\", \"a\")",
       {"regex.match"},
       {},
       "ok",
       true},
      {"no network built-in by default",
       "http.send({\"method\": \"get\", \"url\": \"http://127.0.0.1:9\"}, r)",
       {},
       {},
       "undefined function http.send"},
      {"network built-ins when allowed",
       "x := 1; http.send({\"method\": \"get\", \"url\": \"http://127.0.0.1:9\"}, r)",
       {},
       {},
       "ok",
       false,
       true},
      {"the lists apply to network built-ins",
       "http.send({\"method\": \"get\", \"url\": \"http://127.0.0.1:9\"}, r)",
       {},
       {"http.*"},
       "undefined function http.send",
       false,
       true},
      {"a denied function cannot stand in for a mock",
       "x := count([1]) with count as sum",
       {},
       {"sum"},
       "error"},
      {"a typo in the deny list is refused",
       "x := 1",
       {},
       {"net.lookup_ip"},
       "denied built-in net.lookup_ip does not exist"},
      {"an empty namespace is refused",
       "x := 1",
       {"nothing.*"},
       {},
       "allowed built-in nothing.* does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = PrepareWith(c.query, BuiltinSelection{c.allow, c.deny, c.network}, c.v0);
    if (std::string(c.want) == "ok") {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_NE(got, "ok");
      if (std::string(c.want) != "error") {
        EXPECT_NE(got.find(c.want), std::string::npos) << got;
      }
    }
  }
}

}  // namespace
}  // namespace tester::rego
