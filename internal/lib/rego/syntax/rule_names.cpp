// RuleNames (rego.h): the rules of a module by their paths.
#include <algorithm>

#include "internal/lib/rego/rego.h"
#include "internal/lib/rego/syntax/parser.h"

namespace tester::rego {

// Lists the distinct full paths of a module's rules in source order, or returns the parse error.
errors::Result<std::vector<std::string>> RuleNames(const std::string& file, const std::string& text,
                                                   bool v0) {
  auto m = ParseModule(file, text, v0 ? Syntax::V0 : Syntax::Auto);
  if (m.err) return {{}, m.err};
  std::string prefix = "data";
  for (const std::string& p : m.value.package) prefix += "." + p;
  std::vector<std::string> names;
  for (const RulePtr& r : m.value.rules) {
    // Only the first part of the head counts: in package `a`, both `p.x` and `p.y` give
    // `data.a.p`, which is listed once.
    std::string name = prefix + "." + r->head[0]->name;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return {std::move(names), nullptr};
}

}  // namespace tester::rego
