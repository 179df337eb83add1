/*
 * Reads YAML metadata from comment blocks and attaches it to the package and rules that follow
 * them. Annotations scans the raw text and maps the line number after each block to an object;
 * Annotate then looks up the start line of the module and of each rule in that map. The two meet
 * only through line numbers, so the text must be the one the module was parsed from.
 */
#include "internal/lib/rego/syntax/annotations.h"

#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/lib/rego/builtins.h"

namespace tester::rego::syntax {

namespace {

// METADATA comment blocks: "# METADATA" and the comment lines after it hold YAML that
// annotates what the next line starts (the package or a rule). By that line's number.
std::map<int, Value> Annotations(std::string_view text) {
  std::map<int, Value> out;
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The bound includes text.size(), so text ending in a newline gives a last empty line; the break
  // ends the loop at the final line.
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto trimmed = [](const std::string& l) {
    std::size_t a = l.find_first_not_of(" \t\r");
    return a == std::string::npos ? std::string() : l.substr(a);
  };
  const Builtin* yaml = FindBuiltin("yaml.unmarshal");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string t = trimmed(lines[i]);
    // The prefix alone would accept "# METADATA of x"; the second test demands that nothing
    // follows the word.
    if (t.rfind("# METADATA", 0) != 0 || trimmed(t.substr(1)) != "METADATA") continue;
    std::string doc;
    std::size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      std::string c = trimmed(lines[j]);
      if (c.empty() || c[0] != '#') break;
      c.erase(0, 1);
      // Only one space goes, because the rest is YAML indentation: "#   - a" becomes "  - a".
      if (!c.empty() && c[0] == ' ') c.erase(0, 1);
      doc += c + "\n";
    }
    while (j < lines.size() && trimmed(lines[j]).empty()) ++j;
    BuiltinContext bc;
    Value parsed;
    Value arg = Value::String(doc);
    // A block that does not parse, or is not an object, is dropped silently.
    if (!yaml || yaml->fn(bc, std::span<const Value>(&arg, 1), &parsed) || !parsed.IsObject())
      continue;
    MemberList m;
    for (const auto& [k, v] : parsed.Members()) {
      if (k == Value::String("authors") && v.IsArray()) {
        // "Name <email>" becomes {"name": ..., "email": ...}.
        ValueList authors;
        for (const Value& a : v.Items()) {
          if (!a.IsString()) {
            authors.push_back(a);
            continue;
          }
          std::string s = a.AsString();
          MemberList am;
          // For "Jo <j>", lt is 3 and the size 6, so one character from index 4 is the email. An
          // empty string has no '<', which keeps back() from being called on it.
          std::size_t lt = s.rfind('<');
          if (lt != std::string::npos && s.back() == '>') {
            std::string name = trimmed(s.substr(0, lt));
            while (!name.empty() && name.back() == ' ') name.pop_back();
            if (!name.empty()) am.emplace_back(Value::String("name"), Value::String(name));
            am.emplace_back(Value::String("email"),
                            Value::String(s.substr(lt + 1, s.size() - lt - 2)));
          } else {
            am.emplace_back(Value::String("name"), Value::String(s));
          }
          authors.push_back(Value::Object(std::move(am)));
        }
        m.emplace_back(k, Value::Array(std::move(authors)));
      } else if (k == Value::String("related_resources") && v.IsArray()) {
        // A bare URL becomes {"ref": url}.
        ValueList resources;
        for (const Value& r : v.Items()) {
          if (!r.IsString()) {
            resources.push_back(r);
            continue;
          }
          MemberList rm;
          rm.emplace_back(Value::String("ref"), r);
          resources.push_back(Value::Object(std::move(rm)));
        }
        m.emplace_back(k, Value::Array(std::move(resources)));
      } else {
        m.emplace_back(k, v);
      }
    }
    out[static_cast<int>(j) + 1] = Value::Object(std::move(m));
  }
  return out;
}

}  // namespace

void Annotate(Module& m, std::string_view text) {
  if (text.find("METADATA") == std::string_view::npos) return;
  auto notes = Annotations(text);
  // A scope written in the block wins; otherwise the kind of the annotated item is added.
  auto with = [](Value v, const char* scope) {
    if (v.Find("scope")) return v;
    MemberList members = v.Members();
    members.emplace_back(Value::String("scope"), Value::String(scope));
    return Value::Object(std::move(members));
  };
  if (auto it = notes.find(m.loc.line); it != notes.end())
    m.annotations = with(it->second, "package");
  // Blocks whose line starts neither the package nor a rule are never looked up, so they have no
  // effect.
  for (RulePtr& r : m.rules) {
    if (auto it = notes.find(r->loc.line); it != notes.end())
      r->annotations = with(it->second, "rule");
  }
}

}  // namespace tester::rego::syntax
