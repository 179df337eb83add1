// Glob built-ins: glob.match, glob.quote_meta, regex.globs_match.
#include <re2/re2.h>

#include <bitset>
#include <set>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

// Glob patterns become regular expressions.
bool GlobToRegex(const std::string& g, std::size_t& i, const std::string& delimClass,
                 std::string& out, bool inAlt) {
  while (i < g.size()) {
    char c = g[i];
    if (inAlt && (c == ',' || c == '}')) return true;
    if (c == '*') {
      if (i + 1 < g.size() && g[i + 1] == '*') {
        out += ".*";
        i += 2;
      } else {
        out += delimClass.empty() ? ".*" : "[^" + delimClass + "]*";
        ++i;
      }
    } else if (c == '?') {
      out += delimClass.empty() ? "." : "[^" + delimClass + "]";
      ++i;
    } else if (c == '[') {
      std::size_t j = i + 1;
      std::string cls = "[";
      if (j < g.size() && g[j] == '!') {
        cls += '^';
        ++j;
      }
      bool closed = false;
      for (; j < g.size(); ++j) {
        if (g[j] == ']') {
          closed = true;
          break;
        }
        if (g[j] == '\\' && j + 1 < g.size()) {
          cls += '\\';
          cls += g[++j];
          continue;
        }
        if (g[j] == '[' || g[j] == '^') cls += '\\';
        cls += g[j];
      }
      if (!closed) return false;
      out += cls + "]";
      i = j + 1;
    } else if (c == '{') {
      ++i;
      out += "(?:";
      bool first = true;
      while (true) {
        if (!first) out += "|";
        first = false;
        if (!GlobToRegex(g, i, delimClass, out, true)) return false;
        if (i >= g.size()) return false;
        if (g[i] == '}') {
          ++i;
          break;
        }
        ++i;  // ','
      }
      out += ")";
    } else if (c == '\\' && i + 1 < g.size()) {
      out += RE2::QuoteMeta(std::string(1, g[i + 1]));
      i += 2;
    } else {
      std::size_t len = 1;
      auto uc = static_cast<unsigned char>(c);
      if (uc >= 0xF0) {
        len = 4;
      } else if (uc >= 0xE0) {
        len = 3;
      } else if (uc >= 0xC0) {
        len = 2;
      }
      out += RE2::QuoteMeta(g.substr(i, len));
      i += len;
    }
  }
  return !inAlt;
}

// regex.globs_match: whether two patterns of single-character items (literals, '.',
// classes, escapes), each optionally followed by '*', '+' or '?', match a common string.
struct GlobItem {
  std::bitset<256> chars;
  char quant = 0;  // 0, '*', '+' or '?'
};

errors::Err GlobItems(const std::string& s, std::vector<GlobItem>* out) {
  auto invalid = [&](std::size_t pos, const std::string& what) {
    return BuiltinErr("regex.globs_match", "input:" + s + ", pos:" + std::to_string(pos + 1) +
                                               ", " + what + ": the input provided is invalid");
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    GlobItem it;
    char c = s[i];
    if (c == '*' || c == '+' || c == '?') {
      if (out->empty() || out->back().quant)
        return invalid(i, std::string("quantifier '") + c + "' with nothing to repeat");
      out->back().quant = c;
      continue;
    }
    if (c == ']') return invalid(i, "set-close ']' with no preceding '['");
    if (c == '.') {
      it.chars.set();
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return invalid(i, "escape '\\' at the end");
      it.chars.set(static_cast<unsigned char>(s[++i]));
    } else if (c == '[') {
      std::size_t start = i++;
      bool negate = i < s.size() && s[i] == '^';
      if (negate) ++i;
      bool closed = false;
      while (i < s.size()) {
        unsigned char a = static_cast<unsigned char>(s[i]);
        if (a == ']') {
          closed = true;
          break;
        }
        if (a == '\\' && i + 1 < s.size()) a = static_cast<unsigned char>(s[++i]);
        unsigned char b = a;
        if (i + 2 < s.size() && s[i + 1] == '-' && s[i + 2] != ']') {
          b = static_cast<unsigned char>(s[i + 2]);
          i += 2;
        }
        for (unsigned x = a; x <= b; ++x) it.chars.set(x);
        ++i;
      }
      if (!closed) return invalid(start, "set-open '[' with no closing ']'");
      if (negate) it.chars.flip();
    } else {
      it.chars.set(static_cast<unsigned char>(c));
    }
    out->push_back(it);
  }
  // x+ is x x*.
  std::vector<GlobItem> expanded;
  for (GlobItem it : *out) {
    if (it.quant == '+') {
      it.quant = 0;
      expanded.push_back(it);
      it.quant = '*';
    }
    expanded.push_back(it);
  }
  *out = std::move(expanded);
  return nullptr;
}

// Positions reachable from i without consuming a character.
void GlobClosure(const std::vector<GlobItem>& g, std::size_t i, std::vector<std::size_t>* out) {
  out->push_back(i);
  while (i < g.size() && (g[i].quant == '*' || g[i].quant == '?')) out->push_back(++i);
}

bool GlobsIntersect(const std::vector<GlobItem>& a, const std::vector<GlobItem>& b) {
  std::set<std::pair<std::size_t, std::size_t>> seen;
  std::vector<std::pair<std::size_t, std::size_t>> work;
  auto push = [&](std::size_t i, std::size_t j) {
    std::vector<std::size_t> ci, cj;
    GlobClosure(a, i, &ci);
    GlobClosure(b, j, &cj);
    for (std::size_t x : ci) {
      for (std::size_t y : cj) {
        if (seen.insert({x, y}).second) work.emplace_back(x, y);
      }
    }
  };
  push(0, 0);
  while (!work.empty()) {
    auto [i, j] = work.back();
    work.pop_back();
    if (i == a.size() && j == b.size()) return true;
    if (i == a.size() || j == b.size()) continue;
    if ((a[i].chars & b[j].chars).none()) continue;
    push(a[i].quant == '*' ? i : i + 1, b[j].quant == '*' ? j : j + 1);
  }
  return false;
}

errors::Err RegexGlobsMatch(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("regex.globs_match", a, 0));
  REGO_RETURN_IF_ERROR(WantString("regex.globs_match", a, 1));
  std::vector<GlobItem> x, y;
  REGO_RETURN_IF_ERROR(GlobItems(a[0].AsString(), &x));
  REGO_RETURN_IF_ERROR(GlobItems(a[1].AsString(), &y));
  *out = Value::Bool(GlobsIntersect(x, y));
  return nullptr;
}

errors::Err GlobMatch(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("glob.match", a, 0));
  REGO_RETURN_IF_ERROR(WantString("glob.match", a, 2));
  std::string delims;
  if (a[1].IsNull()) {
    delims = "";
  } else if (a[1].IsArray()) {
    if (a[1].Items().empty()) delims = "\\.";
    for (const Value& d : a[1].Items()) {
      if (!d.IsString()) return OperandError("glob.match", 2, "array of strings", a[1]);
      for (char32_t c : Utf8Decode(d.AsString())) {
        std::string ch;
        Utf8Append(ch, c);
        delims += RE2::QuoteMeta(ch);
      }
    }
  } else {
    return OperandError("glob.match", 2, "one of {array, null}", a[1]);
  }
  std::string re = "^";
  std::size_t i = 0;
  const std::string& g = a[0].AsString();
  if (!GlobToRegex(g, i, delims, re, false))
    return BuiltinErr("glob.match", "unexpected end of input");
  re += "$";
  auto compiled = Regex("(?s)" + re);
  if (!compiled->ok()) return BuiltinErr("glob.match", "invalid pattern");
  *out = Value::Bool(RE2::FullMatch(a[2].AsString(), *compiled));
  return nullptr;
}

errors::Err GlobQuoteMeta(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("glob.quote_meta", a, 0));
  std::string s;
  for (char c : a[0].AsString()) {
    if (std::string_view("*?\\[]{}").find(c) != std::string_view::npos) s += '\\';
    s += c;
  }
  *out = Value::String(std::move(s));
  return nullptr;
}

}  // namespace

void RegisterGlobFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"regex.globs_match", 2, RegexGlobsMatch},
      {"glob.match", 3, GlobMatch},
      {"glob.quote_meta", 1, GlobQuoteMeta},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
