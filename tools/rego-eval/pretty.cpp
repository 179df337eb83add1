/*
 * Turns query results into text for a reader. PrettyResult gathers the distinct variable names
 * over all solutions, and the number of names and solutions picks the layout. A lone value goes
 * through the recursive IndentedJson, while table cells hold one-line JSON.
 */
#include "tools/rego-eval/pretty.h"

#include <algorithm>
#include <vector>

namespace tester::tools {

using rego::Value;

std::string IndentedJson(const Value& v, int depth) {
  // The caller has already placed the opening bracket, so only children and the closing bracket
  // are padded: at depth 1, by 4 and 2 spaces.
  const std::string pad(2 * (depth + 1), ' '), close(2 * depth, ' ');
  if ((v.IsArray() || v.IsSet()) && !v.Items().empty()) {
    std::string out = "[\n";
    for (std::size_t i = 0; i < v.Items().size(); ++i) {
      out += pad + IndentedJson(v.Items()[i], depth + 1);
      out += i + 1 < v.Items().size() ? ",\n" : "\n";
    }
    return out + close + "]";
  }
  if (v.IsObject() && !v.Members().empty()) {
    std::string out = "{\n";
    const auto& m = v.Members();
    for (std::size_t i = 0; i < m.size(); ++i) {
      const Value& k = m[i].first;
      // JSON keys must be strings, so any other key is serialized and then quoted: the number 1
      // becomes "1".
      out += pad + (k.IsString() ? k.ToJson() : Value::String(k.ToJson()).ToJson()) + ": " +
             IndentedJson(m[i].second, depth + 1);
      out += i + 1 < m.size() ? ",\n" : "\n";
    }
    return out + close + "}";
  }
  return v.ToJson();
}

std::string PrettyResult(const rego::ResultSet& rs) {
  if (rs.empty()) return "undefined\n";
  std::vector<std::string> names;
  for (const rego::Bindings& b : rs) {
    for (const auto& [n, v] : b.vars) {
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    }
  }
  if (names.empty()) return "true\n";
  if (rs.size() == 1 && names.size() == 1) return IndentedJson(rs[0].vars[0].second) + "\n";
  // A table: one column per variable, one row per solution.
  std::vector<std::vector<std::string>> rows{names};
  for (const rego::Bindings& b : rs) {
    std::vector<std::string> row;
    for (const std::string& n : names) {
      // A solution may lack a variable that another binds; its cell stays blank, unlike an empty
      // string, which shows its quotes.
      const Value* v = b.Get(n);
      row.push_back(v ? v->ToJson() : "");
    }
    rows.push_back(std::move(row));
  }
  std::vector<std::size_t> width(names.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string rule = "+";
  // The 2 covers the space on each side of a cell: widths 1 and 3 give +---+-----+.
  for (std::size_t w : width) rule += std::string(w + 2, '-') + "+";
  rule += "\n";
  std::string out = rule;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    out += "|";
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      out += " " + rows[r][c] + std::string(width[c] - rows[r][c].size(), ' ') + " |";
    out += "\n";
    if (r == 0) out += rule;
  }
  return out + rule;
}

}  // namespace tester::tools
