// Regular-expression built-ins: regex.* (RE2), regex.template_match.
#include <re2/re2.h>

#include <cmath>
#include <memory>

#include "internal/lib/rego/builtins/go_errors.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err RegexFor(std::string_view fn, const std::string& pattern, std::shared_ptr<RE2>* out) {
  *out = Regex(pattern);
  if (!(*out)->ok()) return BuiltinErr(fn, GoRegexpError(**out));
  return nullptr;
}

// All matches of re in s: each as the list of group texts (empty group -> "").
std::vector<std::vector<std::string>> FindAll(const RE2& re, const std::string& s, std::int64_t n) {
  std::vector<std::vector<std::string>> out;
  int groups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(static_cast<std::size_t>(groups));
  std::size_t pos = 0;
  re2::StringPiece input(s);
  std::size_t lastEnd = std::string::npos;
  while (pos <= s.size() && (n < 0 || static_cast<std::int64_t>(out.size()) < n)) {
    if (!re.Match(input, pos, s.size(), RE2::UNANCHORED, m.data(), groups)) break;
    std::size_t start = static_cast<std::size_t>(m[0].data() - s.data());
    std::size_t end = start + m[0].size();
    if (m[0].empty() && start == lastEnd) {
      // An empty match right after the previous one is skipped.
      pos = start + 1;
      if (pos > s.size()) break;
      continue;
    }
    std::vector<std::string> g;
    for (auto& piece : m) g.emplace_back(piece.data() ? std::string(piece) : std::string());
    out.push_back(std::move(g));
    lastEnd = end;
    pos = m[0].empty() ? end + 1 : end;
  }
  return out;
}

// regex.template_match: the parts between the delimiters are expressions, the rest is
// literal text; the whole value must match.
errors::Err TemplatePattern(const std::string& tmpl, const std::string& open,
                            const std::string& close, std::string* out) {
  const char* fn = "regex.template_match";
  *out = "^";
  std::size_t i = 0;
  while (i < tmpl.size()) {
    std::size_t start = tmpl.find(open, i);
    if (start == std::string::npos) {
      *out += RE2::QuoteMeta(tmpl.substr(i));
      break;
    }
    *out += RE2::QuoteMeta(tmpl.substr(i, start - i));
    std::size_t j = start + open.size();
    int depth = 1;
    std::size_t end = std::string::npos;
    while (j < tmpl.size()) {
      if (tmpl.compare(j, close.size(), close) == 0 && --depth == 0) {
        end = j;
        break;
      }
      if (tmpl.compare(j, open.size(), open) == 0) ++depth;
      ++j;
    }
    if (end == std::string::npos)
      return BuiltinErr(fn, "unbalanced braces in template \"" + tmpl + "\"");
    *out += "(" + tmpl.substr(start + open.size(), end - start - open.size()) + ")";
    i = end + close.size();
  }
  *out += "$";
  return nullptr;
}

errors::Err RegexTemplateMatch(BuiltinContext&, Args a, Value* out) {
  const char* fn = "regex.template_match";
  for (std::size_t i = 0; i < 4; ++i) REGO_RETURN_IF_ERROR(WantString(fn, a, i));
  if (a[2].AsString().empty() || a[3].AsString().empty())
    return BuiltinErr(fn, "delimiters must not be empty");
  std::string pattern;
  REGO_RETURN_IF_ERROR(
      TemplatePattern(a[0].AsString(), a[2].AsString(), a[3].AsString(), &pattern));
  std::shared_ptr<RE2> re;
  REGO_RETURN_IF_ERROR(RegexFor(fn, pattern, &re));
  *out = Value::Bool(RE2::PartialMatch(a[1].AsString(), *re));
  return nullptr;
}

errors::Err RegexMatch(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("regex.match", a, 0));
  REGO_RETURN_IF_ERROR(WantString("regex.match", a, 1));
  std::shared_ptr<RE2> re;
  REGO_RETURN_IF_ERROR(RegexFor("regex.match", a[0].AsString(), &re));
  *out = Value::Bool(RE2::PartialMatch(a[1].AsString(), *re));
  return nullptr;
}

errors::Err RegexIsValid(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0].IsString() && Regex(a[0].AsString())->ok());
  return nullptr;
}

errors::Err RegexSplit(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("regex.split", a, 0));
  REGO_RETURN_IF_ERROR(WantString("regex.split", a, 1));
  std::shared_ptr<RE2> re;
  REGO_RETURN_IF_ERROR(RegexFor("regex.split", a[0].AsString(), &re));
  const std::string& s = a[1].AsString();
  ValueList parts;
  std::size_t last = 0;
  for (const auto& m : FindAll(*re, s, -1)) {
    std::size_t start = s.find(m[0], last);
    if (start == std::string::npos) break;
    if (m[0].empty() && start == 0) continue;
    parts.push_back(Value::String(s.substr(last, start - last)));
    last = start + m[0].size();
  }
  parts.push_back(Value::String(s.substr(last)));
  *out = Value::Array(std::move(parts));
  return nullptr;
}

// The matches of the pattern a[0] in the string a[1], at most a[2] of them (all when
// negative), for the regex.find_*_n built-ins.
errors::Err FindN(std::string_view fn, Args a, std::vector<std::vector<std::string>>* found) {
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  REGO_RETURN_IF_ERROR(WantString(fn, a, 1));
  REGO_RETURN_IF_ERROR(WantNumber(fn, a, 2));
  std::shared_ptr<RE2> re;
  REGO_RETURN_IF_ERROR(RegexFor(fn, a[0].AsString(), &re));
  std::int64_t n = -1;
  a[2].ToInt64(&n);
  *found = FindAll(*re, a[1].AsString(), n);
  return nullptr;
}

errors::Err RegexFindN(BuiltinContext&, Args a, Value* out) {
  std::vector<std::vector<std::string>> matches;
  REGO_RETURN_IF_ERROR(FindN("regex.find_n", a, &matches));
  ValueList found;
  for (const auto& m : matches) found.push_back(Value::String(m[0]));
  *out = Value::Array(std::move(found));
  return nullptr;
}

errors::Err RegexFindAllStringSubmatchN(BuiltinContext&, Args a, Value* out) {
  std::vector<std::vector<std::string>> matches;
  REGO_RETURN_IF_ERROR(FindN("regex.find_all_string_submatch_n", a, &matches));
  ValueList found;
  for (const auto& m : matches) {
    ValueList groups;
    for (const auto& g : m) groups.push_back(Value::String(g));
    found.push_back(Value::Array(std::move(groups)));
  }
  *out = Value::Array(std::move(found));
  return nullptr;
}

errors::Err RegexReplace(BuiltinContext&, Args a, Value* out) {
  for (std::size_t i = 0; i < 3; ++i) REGO_RETURN_IF_ERROR(WantString("regex.replace", a, i));
  std::shared_ptr<RE2> re;
  REGO_RETURN_IF_ERROR(RegexFor("regex.replace", a[1].AsString(), &re));
  std::string s = a[0].AsString();
  // Go's $1 / ${1} become RE2's \1.
  std::string repl;
  const std::string& r = a[2].AsString();
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r[i] == '$' && i + 1 < r.size()) {
      std::size_t j = i + 1;
      bool brace = r[j] == '{';
      if (brace) ++j;
      std::size_t k = j;
      while (k < r.size() && std::isdigit(static_cast<unsigned char>(r[k]))) ++k;
      if (k > j && (!brace || (k < r.size() && r[k] == '}'))) {
        repl += "\\" + r.substr(j, k - j);
        i = brace ? k : k - 1;
        continue;
      }
      if (r[i + 1] == '$') {
        repl += '$';
        ++i;
        continue;
      }
    }
    if (r[i] == '\\') {
      repl += "\\\\";
      continue;
    }
    repl += r[i];
  }
  RE2::GlobalReplace(&s, *re, repl);
  *out = Value::String(std::move(s));
  return nullptr;
}

}  // namespace

void RegisterRegexFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"regex.template_match", 4, RegexTemplateMatch},
      {"regex.match", 2, RegexMatch},
      {"regex.is_valid", 1, RegexIsValid},
      {"regex.split", 2, RegexSplit},
      {"regex.find_n", 3, RegexFindN},
      {"regex.find_all_string_submatch_n", 3, RegexFindAllStringSubmatchN},
      {"regex.replace", 3, RegexReplace},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
