// Tables of policy cases for the engine's tests: modules, a query, input and data, and the
// result set expected as JSON (or an error's substring).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "internal/lib/rego/rego.h"

namespace tester::rego::testing {

inline Value Json(const std::string& text) {
  if (text.empty()) return Value();
  auto r = ParseJson(text);
  EXPECT_FALSE(r.err) << r.err.Text();
  return r.value;
}

struct Policy {
  std::vector<std::string> modules{};  // named test-0.rego, test-1.rego, ...
  std::string data{};                  // JSON, or empty for {}
  bool v0 = false;
};

// An evaluation's answer as JSON (one object of bindings per solution), or "error: " and
// the error.
inline std::string ResultJson(const errors::Result<ResultSet>& rs) {
  if (rs.err) return "error: " + rs.err.Text();
  ValueList rows;
  for (const Bindings& b : rs.value) {
    MemberList m;
    for (const auto& [name, v] : b.vars) m.emplace_back(Value::String(name), v);
    rows.push_back(Value::Object(std::move(m)));
  }
  return Value::Array(std::move(rows)).ToJson();
}

// Prepares query over the named modules and evaluates it against input (JSON, or empty for
// none): the result set as JSON (one object of bindings per solution), or "error: " and the
// error.
inline std::string EvaluateModules(const std::vector<std::pair<std::string, std::string>>& mods,
                                   const std::string& query, const std::string& input,
                                   const PrepareOptions& po, const EvalOptions& eo = {}) {
  auto q = Prepare(mods, query, po);
  if (q.err) return "error: " + q.err.Text();
  return ResultJson(q.value.Eval(Context(), Json(input), eo));
}

// The result set as JSON (one object of bindings per solution), or "error: " and the error.
inline std::string Evaluate(const Policy& p, const std::string& query,
                            const std::string& input = "") {
  std::vector<std::pair<std::string, std::string>> mods;
  for (std::size_t i = 0; i < p.modules.size(); ++i)
    mods.emplace_back("test-" + std::to_string(i) + ".rego", p.modules[i]);
  PrepareOptions po;
  po.v0 = p.v0;
  po.data = Json(p.data);
  return EvaluateModules(mods, query, input, po);
}

struct Case {
  const char* name;
  std::string query;
  std::string input;
  std::string want;  // JSON result set, or "error: " and a substring of the error
};

// Checks a result from Evaluate against want: the same JSON, or, when want is "error: " and a
// substring, an error containing that substring.
inline void ExpectResult(const std::string& got, const std::string& want) {
  if (want.starts_with("error: ")) {
    EXPECT_TRUE(got.starts_with("error: ")) << got;
    EXPECT_NE(got.find(want.substr(7)), std::string::npos) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// Runs each case against the one policy.
inline void RunTable(const Policy& p, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectResult(Evaluate(p, c.query, c.input), c.want);
  }
}

}  // namespace tester::rego::testing
