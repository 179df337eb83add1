// String built-ins: concat, contains, split, replace, trim*, indexof, format_int, strings.*.

#include <gmpxx.h>

#include <algorithm>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

bool InCutset(char32_t c, const std::vector<char32_t>& cut) {
  return std::find(cut.begin(), cut.end(), c) != cut.end();
}

std::string TrimLeft(const std::string& s, const std::string& cutset) {
  auto cps = Utf8Decode(s);
  auto cut = Utf8Decode(cutset);
  std::size_t i = 0;
  while (i < cps.size() && InCutset(cps[i], cut)) ++i;
  return Utf8Encode(std::span<const char32_t>(cps).subspan(i));
}

std::string TrimRight(const std::string& s, const std::string& cutset) {
  auto cps = Utf8Decode(s);
  auto cut = Utf8Decode(cutset);
  std::size_t n = cps.size();
  while (n > 0 && InCutset(cps[n - 1], cut)) --n;
  return Utf8Encode(std::span<const char32_t>(cps).subspan(0, n));
}

std::vector<std::string> Split(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    for (char32_t c : Utf8Decode(s)) {
      std::string x;
      Utf8Append(x, c);
      out.push_back(x);
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::string ReplaceAll(const std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) {
    // Like Go: insert `to` around every code point.
    std::string out = to;
    for (char32_t c : Utf8Decode(s)) {
      Utf8Append(out, c);
      out += to;
    }
    return out;
  }
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t p = s.find(from, start);
    if (p == std::string::npos) break;
    out.append(s, start, p - start);
    out += to;
    start = p + from.size();
  }
  out.append(s, start, std::string::npos);
  return out;
}

// strings.any_prefix_match and strings.any_suffix_match: whether any subject (a string, or an
// array or set of them) matches any pattern (likewise) by the given test.
errors::Err AnyAffixMatch(const char* fn, std::span<const Value> a, Value* out,
                          bool (*matches)(std::string_view subject, std::string_view pattern)) {
  ValueList subjects, patterns;
  for (int w = 0; w < 2; ++w) {
    ValueList& dst = w == 0 ? subjects : patterns;
    const Value& v = a[static_cast<std::size_t>(w)];
    if (v.IsString()) {
      dst.push_back(v);
    } else if (v.IsArray() || v.IsSet()) {
      for (const Value& x : v.Items()) {
        if (!x.IsString()) {
          return TypeErr(fn, "operand " + std::to_string(w + 1) +
                                 " must be array of strings but got array containing " +
                                 std::string(TypeName(x)));
        }
        dst.push_back(x);
      }
    } else {
      return OperandError(fn, w + 1, "one of {string, set, array}", v);
    }
  }
  bool hit = false;
  for (const Value& s : subjects) {
    for (const Value& p : patterns) hit = hit || matches(s.AsString(), p.AsString());
  }
  *out = Value::Bool(hit);
  return nullptr;
}

errors::Err Concat(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("concat", a, 0));
  if (!a[1].IsArray() && !a[1].IsSet())
    return OperandError("concat", 2, "one of {array, set}", a[1]);
  std::string s;
  bool first = true;
  for (const Value& v : a[1].Items()) {
    if (!v.IsString()) return OperandError("concat", 2, "one of {array, set} of strings", a[1]);
    if (!first) s += a[0].AsString();
    first = false;
    s += v.AsString();
  }
  *out = Value::String(std::move(s));
  return nullptr;
}

errors::Err ContainsFn(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("contains", a, 0));
  REGO_RETURN_IF_ERROR(WantString("contains", a, 1));
  *out = Value::Bool(a[0].AsString().find(a[1].AsString()) != std::string::npos);
  return nullptr;
}

errors::Err Startswith(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("startswith", a, 0));
  REGO_RETURN_IF_ERROR(WantString("startswith", a, 1));
  *out = Value::Bool(a[0].AsString().starts_with(a[1].AsString()));
  return nullptr;
}

errors::Err Endswith(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("endswith", a, 0));
  REGO_RETURN_IF_ERROR(WantString("endswith", a, 1));
  *out = Value::Bool(a[0].AsString().ends_with(a[1].AsString()));
  return nullptr;
}

errors::Err LowerFn(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("lower", a, 0));
  *out = Value::String(Lower(a[0].AsString()));
  return nullptr;
}

errors::Err UpperFn(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("upper", a, 0));
  *out = Value::String(Upper(a[0].AsString()));
  return nullptr;
}

errors::Err SplitFn(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("split", a, 0));
  REGO_RETURN_IF_ERROR(WantString("split", a, 1));
  ValueList parts;
  for (auto& p : Split(a[0].AsString(), a[1].AsString())) parts.push_back(Value::String(p));
  *out = Value::Array(std::move(parts));
  return nullptr;
}

errors::Err Replace(BuiltinContext&, Args a, Value* out) {
  for (std::size_t i = 0; i < 3; ++i) REGO_RETURN_IF_ERROR(WantString("replace", a, i));
  *out = Value::String(ReplaceAll(a[0].AsString(), a[1].AsString(), a[2].AsString()));
  return nullptr;
}

errors::Err StringsReplaceN(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("strings.replace_n", a, 0, Kind::Object));
  REGO_RETURN_IF_ERROR(WantString("strings.replace_n", a, 1));
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [k, v] : a[0].Members()) {
    if (!k.IsString())
      return TypeErr("strings.replace_n", "operand 1 non-string key found in pattern object");
    if (!v.IsString())
      return TypeErr("strings.replace_n", "operand 1 non-string value found in pattern object");
    pairs.emplace_back(k.AsString(), v.AsString());
  }
  // Like Go's strings.Replacer: at each position the first matching pattern in order.
  const std::string& s = a[1].AsString();
  std::string r;
  for (std::size_t i = 0; i < s.size();) {
    bool hit = false;
    for (const auto& [from, to] : pairs) {
      if (!from.empty() && s.compare(i, from.size(), from) == 0) {
        r += to;
        i += from.size();
        hit = true;
        break;
      }
    }
    if (!hit) r += s[i++];
  }
  *out = Value::String(std::move(r));
  return nullptr;
}

errors::Err Substring(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("substring", a, 0));
  REGO_RETURN_IF_ERROR(WantInteger("substring", a, 1));
  REGO_RETURN_IF_ERROR(WantInteger("substring", a, 2));
  std::int64_t start, len;
  a[1].ToInt64(&start);
  a[2].ToInt64(&len);
  if (start < 0) return BuiltinErr("substring", "negative offset");
  auto cps = Utf8Decode(a[0].AsString());
  if (static_cast<std::size_t>(start) >= cps.size()) {
    *out = Value::String("");
    return nullptr;
  }
  std::size_t end =
      len < 0 ? cps.size() : std::min(cps.size(), static_cast<std::size_t>(start + len));
  *out = Value::String(Utf8Encode(std::span<const char32_t>(cps).subspan(
      static_cast<std::size_t>(start), end - static_cast<std::size_t>(start))));
  return nullptr;
}

errors::Err Indexof(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("indexof", a, 0));
  REGO_RETURN_IF_ERROR(WantString("indexof", a, 1));
  std::size_t p = a[0].AsString().find(a[1].AsString());
  *out = Value::Int(p == std::string::npos
                        ? -1
                        : static_cast<std::int64_t>(Utf8Length(a[0].AsString().substr(0, p))));
  return nullptr;
}

errors::Err IndexofN(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("indexof_n", a, 0));
  REGO_RETURN_IF_ERROR(WantString("indexof_n", a, 1));
  ValueList idx;
  const std::string& s = a[0].AsString();
  const std::string& sub = a[1].AsString();
  std::size_t p = 0;
  while ((p = s.find(sub, p)) != std::string::npos) {
    idx.push_back(Value::Int(static_cast<std::int64_t>(Utf8Length(s.substr(0, p)))));
    p += std::max<std::size_t>(1, sub.size());
    if (p > s.size()) break;
  }
  *out = Value::Array(std::move(idx));
  return nullptr;
}

errors::Err Trim(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("trim", a, 0));
  REGO_RETURN_IF_ERROR(WantString("trim", a, 1));
  *out = Value::String(TrimRight(TrimLeft(a[0].AsString(), a[1].AsString()), a[1].AsString()));
  return nullptr;
}

errors::Err TrimLeftFn(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("trim_left", a, 0));
  REGO_RETURN_IF_ERROR(WantString("trim_left", a, 1));
  *out = Value::String(TrimLeft(a[0].AsString(), a[1].AsString()));
  return nullptr;
}

errors::Err TrimRightFn(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("trim_right", a, 0));
  REGO_RETURN_IF_ERROR(WantString("trim_right", a, 1));
  *out = Value::String(TrimRight(a[0].AsString(), a[1].AsString()));
  return nullptr;
}

errors::Err TrimPrefix(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("trim_prefix", a, 0));
  REGO_RETURN_IF_ERROR(WantString("trim_prefix", a, 1));
  const std::string& s = a[0].AsString();
  const std::string& p = a[1].AsString();
  *out = s.starts_with(p) ? Value::String(s.substr(p.size())) : a[0];
  return nullptr;
}

errors::Err TrimSuffix(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("trim_suffix", a, 0));
  REGO_RETURN_IF_ERROR(WantString("trim_suffix", a, 1));
  const std::string& s = a[0].AsString();
  const std::string& p = a[1].AsString();
  *out = s.ends_with(p) ? Value::String(s.substr(0, s.size() - p.size())) : a[0];
  return nullptr;
}

errors::Err TrimSpace(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("trim_space", a, 0));
  *out = Value::String(
      TrimRight(TrimLeft(a[0].AsString(), " \t\n\r\v\f\u0085\u00a0"), " \t\n\r\v\f\u0085\u00a0"));
  return nullptr;
}

errors::Err StringsReverse(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("strings.reverse", a, 0));
  auto cps = Utf8Decode(a[0].AsString());
  std::reverse(cps.begin(), cps.end());
  *out = Value::String(Utf8Encode(cps));
  return nullptr;
}

errors::Err StringsCount(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("strings.count", a, 0));
  REGO_RETURN_IF_ERROR(WantString("strings.count", a, 1));
  const std::string& s = a[0].AsString();
  const std::string& sub = a[1].AsString();
  std::int64_t n = 0;
  if (sub.empty()) {
    n = static_cast<std::int64_t>(Utf8Length(s)) + 1;
  } else {
    for (std::size_t p = 0; (p = s.find(sub, p)) != std::string::npos; p += sub.size()) ++n;
  }
  *out = Value::Int(n);
  return nullptr;
}

errors::Err StringsAnyPrefixMatch(BuiltinContext&, Args a, Value* out) {
  return AnyAffixMatch("strings.any_prefix_match", a, out,
                       [](std::string_view s, std::string_view p) { return s.starts_with(p); });
}

errors::Err StringsAnySuffixMatch(BuiltinContext&, Args a, Value* out) {
  return AnyAffixMatch("strings.any_suffix_match", a, out,
                       [](std::string_view s, std::string_view p) { return s.ends_with(p); });
}

errors::Err FormatInt(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantNumber("format_int", a, 0));
  REGO_RETURN_IF_ERROR(WantNumber("format_int", a, 1));
  std::int64_t base;
  if (!a[1].ToInt64(&base) || (base != 2 && base != 8 && base != 10 && base != 16)) {
    return TypeErr("format_int", "operand 2 must be one of {2, 8, 10, 16}");
  }
  // Truncated toward zero, in any size.
  Value n = a[0] < Value::Int(0) ? NumCeil(a[0]) : NumFloor(a[0]);
  mpz_class z(n.NumberText(), 10);
  *out = Value::String(z.get_str(static_cast<int>(base)));
  return nullptr;
}

errors::Err StringsSplitN(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("strings.split_n", a, 0));
  REGO_RETURN_IF_ERROR(WantString("strings.split_n", a, 1));
  REGO_RETURN_IF_ERROR(WantInteger("strings.split_n", a, 2));
  std::int64_t n;
  if (!a[2].ToInt64(&n)) n = a[2] < Value::Int(0) ? INT64_MIN / 2 : INT64_MAX / 2;
  const std::string& s = a[0].AsString();
  const std::string& sep = a[1].AsString();
  // The first n parts of the split, or the last -n.
  ValueList parts;
  if (sep.empty()) {
    for (char32_t c : Utf8Decode(s)) {
      std::string one;
      Utf8Append(one, c);
      parts.push_back(Value::String(one));
    }
  } else {
    std::size_t start = 0;
    while (true) {
      std::size_t p = s.find(sep, start);
      if (p == std::string::npos) break;
      parts.push_back(Value::String(s.substr(start, p - start)));
      start = p + sep.size();
    }
    parts.push_back(Value::String(s.substr(start)));
  }
  auto total = static_cast<std::int64_t>(parts.size());
  ValueList picked;
  if (n >= 0) {
    picked.assign(parts.begin(), parts.begin() + std::min(n, total));
  } else {
    picked.assign(parts.end() - std::min(-n, total), parts.end());
  }
  *out = Value::Array(std::move(picked));
  return nullptr;
}

}  // namespace

void RegisterStringsFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"concat", 2, Concat},
      {"contains", 2, ContainsFn},
      {"startswith", 2, Startswith},
      {"endswith", 2, Endswith},
      {"lower", 1, LowerFn},
      {"upper", 1, UpperFn},
      {"split", 2, SplitFn},
      {"replace", 3, Replace},
      {"strings.replace_n", 2, StringsReplaceN},
      {"substring", 3, Substring},
      {"indexof", 2, Indexof},
      {"indexof_n", 2, IndexofN},
      {"trim", 2, Trim},
      {"trim_left", 2, TrimLeftFn},
      {"trim_right", 2, TrimRightFn},
      {"trim_prefix", 2, TrimPrefix},
      {"trim_suffix", 2, TrimSuffix},
      {"trim_space", 1, TrimSpace},
      {"strings.reverse", 1, StringsReverse},
      {"strings.count", 2, StringsCount},
      {"strings.any_prefix_match", 2, StringsAnyPrefixMatch},
      {"strings.any_suffix_match", 2, StringsAnySuffixMatch},
      {"format_int", 2, FormatInt},
      {"strings.split_n", 3, StringsSplitN},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
