// String, regular-expression, glob, formatting, time and units built-ins.
#include <gmpxx.h>
#include <re2/re2.h>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "internal/lib/rego/builtins_internal.h"

// sprintf builds printf formats from the policy's own verbs and flags.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace tester::rego::bi {

namespace {

__extension__ typedef __int128 Int128;

#define CHECK(expr)                  \
  do {                               \
    if (auto e_ = (expr)) return e_; \
  } while (0)

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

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

// Compiled expressions, per thread so that no lock is taken.
std::shared_ptr<RE2> Regex(const std::string& pattern) {
  thread_local std::unordered_map<std::string, std::shared_ptr<RE2>> cache;
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second;
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<RE2>(pattern, opts);
  if (cache.size() > 256) cache.clear();
  cache[pattern] = re;
  return re;
}

errors::Err RegexFor(std::string_view fn, const std::string& pattern, std::shared_ptr<RE2>* out) {
  *out = Regex(pattern);
  if (!(*out)->ok()) return BuiltinErr(fn, "error parsing regexp: " + (*out)->error());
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

// --- sprintf ---------------------------------------------------------------
std::string FormatValue(const Value& v) { return v.IsString() ? v.AsString() : v.ToString(); }

errors::Err Sprintf(const std::string& fmt, const ValueList& args, std::string* out) {
  std::size_t ai = 0;
  std::string& s = *out;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      s += c;
      continue;
    }
    std::size_t j = i + 1;
    std::string flags;
    while (j < fmt.size() && std::string_view("+-# 0").find(fmt[j]) != std::string_view::npos)
      flags += fmt[j++];
    std::string width;
    while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) width += fmt[j++];
    std::string prec;
    bool hasPrec = false;
    if (j < fmt.size() && fmt[j] == '.') {
      hasPrec = true;
      ++j;
      while (j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j]))) prec += fmt[j++];
    }
    // Like Go, a width or precision of a million or more is refused rather than honoured.
    if (width.size() > 6 || prec.size() > 6) {
      s += width.size() > 6 ? "%!(BADWIDTH)" : "%!(BADPREC)";
      i = j < fmt.size() ? j : fmt.size();
      continue;
    }
    if (j >= fmt.size()) {
      s += "%!(NOVERB)";
      break;
    }
    char verb = fmt[j];
    i = j;
    if (verb == '%') {
      s += '%';
      continue;
    }
    if (ai >= args.size()) {
      s += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Value& a = args[ai++];
    std::string spec = "%" + flags + width + (hasPrec ? "." + prec : "");
    char buf[512];
    auto pad = [&](std::string text) {
      std::size_t w = width.empty() ? 0 : std::stoul(width);
      std::size_t len = Utf8Length(text);
      if (len < w) {
        if (flags.find('-') != std::string::npos) {
          text.append(w - len, ' ');
        } else {
          text.insert(0, w - len, flags.find('0') != std::string::npos && a.IsNumber() ? '0' : ' ');
        }
      }
      return text;
    };
    switch (verb) {
      case 'v':
      case 's':
        s += pad(FormatValue(a));
        break;
      case 'q':
        s += pad(a.IsString() ? a.ToJson() : FormatValue(a));
        break;
      case 't':
        s += pad(a.IsBool() ? (a.AsBool() ? "true" : "false") : "%!t(" + FormatValue(a) + ")");
        break;
      case 'd':
        if (a.IsNumber() && a.IsInteger()) {
          std::string t = a.NumberText();
          std::int64_t n;
          if (a.ToInt64(&n)) {
            std::snprintf(buf, sizeof buf, (spec + "lld").c_str(), static_cast<long long>(n));
            t = buf;
            s += t;
          } else {
            s += pad(t);
          }
        } else {
          s += "%!d(" + std::string(a.IsNumber() ? "float64=" : "") + FormatValue(a) + ")";
        }
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        if (a.IsNumber()) {
          std::snprintf(buf, sizeof buf, (spec + verb).c_str(), a.AsDouble());
          s += buf;
        } else {
          s += std::string("%!") + verb + "(" + FormatValue(a) + ")";
        }
        break;
      case 'x':
      case 'X':
      case 'o':
      case 'b':
        if (a.IsNumber() && a.IsInteger()) {
          std::int64_t n = 0;
          a.ToInt64(&n);
          if (verb == 'b') {
            std::string bits;
            auto u = static_cast<unsigned long long>(n < 0 ? -n : n);
            do {
              bits.insert(bits.begin(), static_cast<char>('0' + (u & 1)));
              u >>= 1;
            } while (u);
            s += pad((n < 0 ? "-" : "") + bits);
          } else {
            bool neg = n < 0;
            std::snprintf(buf, sizeof buf, (spec + "ll" + verb).c_str(),
                          static_cast<unsigned long long>(neg ? -n : n));
            s += (neg ? "-" : "") + std::string(buf);
          }
        } else if (a.IsString() && (verb == 'x' || verb == 'X')) {
          std::string t;
          for (unsigned char ch : a.AsString()) {
            std::snprintf(buf, sizeof buf, verb == 'x' ? "%02x" : "%02X", ch);
            t += buf;
          }
          s += pad(t);
        } else {
          s += std::string("%!") + verb + "(" + FormatValue(a) + ")";
        }
        break;
      default:
        s += std::string("%!") + verb + "(" + FormatValue(a) + ")";
    }
  }
  if (ai < args.size()) {
    s += "%!(EXTRA ";
    for (std::size_t k = ai; k < args.size(); ++k) {
      if (k > ai) s += ", ";
      s += std::string(TypeName(args[k])) + "=" + FormatValue(args[k]);
    }
    s += ")";
  }
  return nullptr;
}

// --- time ------------------------------------------------------------------
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// Go's named layouts ("RFC3339", "Kitchen", ...) stand for their layout text.
std::string ExpandNamedLayout(std::string layout) {
  static const std::pair<const char*, const char*> kNamed[] = {
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
      {"Kitchen", "3:04PM"},
      {"DateTime", "2006-01-02 15:04:05"},
      {"DateOnly", "2006-01-02"},
      {"TimeOnly", "15:04:05"},
  };
  for (const auto& [name, text] : kNamed) {
    if (layout == name) return text;
  }
  return layout;
}

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};
constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Parses value against a Go time layout ("2006-01-02T15:04:05Z07:00" and the like).
// Returns an empty string on success, else the reason.
std::string ParseGoLayout(std::string layout, const std::string& v, std::int64_t* ns) {
  layout = ExpandNamedLayout(std::move(layout));
  std::int64_t year = 1, month = 1, day = 1, hour = 0, minute = 0, sec = 0, frac = 0, offset = 0;
  bool pm = false, hasPm = false;
  std::size_t li = 0, vi = 0;
  auto num = [&](std::size_t minDigits, std::size_t maxDigits, std::int64_t* out) {
    std::size_t start = vi;
    while (vi < v.size() && vi - start < maxDigits &&
           std::isdigit(static_cast<unsigned char>(v[vi])))
      ++vi;
    if (vi - start < minDigits) return false;
    *out = std::stoll(v.substr(start, vi - start));
    return true;
  };
  auto word = [&](const char* const* names, std::size_t n, bool shortForm, std::int64_t* out) {
    for (std::size_t k = 0; k < n; ++k) {
      std::string w = shortForm ? std::string(names[k]).substr(0, 3) : names[k];
      if (v.compare(vi, w.size(), w) == 0) {
        vi += w.size();
        *out = static_cast<std::int64_t>(k);
        return true;
      }
    }
    return false;
  };
  auto zone = [&](bool allowZ, bool colon, bool hasSeconds, bool hoursOnly) {
    if (allowZ && vi < v.size() && v[vi] == 'Z') {
      ++vi;
      offset = 0;
      return true;
    }
    if (vi >= v.size() || (v[vi] != '+' && v[vi] != '-')) return false;
    int sign = v[vi++] == '-' ? -1 : 1;
    std::int64_t h = 0, m = 0, sc = 0;
    if (!num(2, 2, &h)) return false;
    if (!hoursOnly) {
      if (colon && (vi >= v.size() || v[vi++] != ':')) return false;
      if (!num(2, 2, &m)) return false;
      if (hasSeconds) {
        if (colon && (vi >= v.size() || v[vi++] != ':')) return false;
        if (!num(2, 2, &sc)) return false;
      }
    }
    offset = sign * (h * 3600 + m * 60 + sc);
    return true;
  };
  auto fraction = [&]() {
    if (vi < v.size() && (v[vi] == '.' || v[vi] == ',') && vi + 1 < v.size() &&
        std::isdigit(static_cast<unsigned char>(v[vi + 1]))) {
      ++vi;
      int digits = 0;
      frac = 0;
      while (vi < v.size() && std::isdigit(static_cast<unsigned char>(v[vi]))) {
        if (digits < 9) {
          frac = frac * 10 + (v[vi] - '0');
          ++digits;
        }
        ++vi;
      }
      while (digits++ < 9) frac *= 10;
    }
  };
  auto starts = [&](const char* tok) { return layout.compare(li, std::strlen(tok), tok) == 0; };
  std::int64_t ignored;
  while (li < layout.size()) {
    bool ok = true;
    if (starts("January")) {
      li += 7;
      ok = word(kMonths, 12, false, &month);
      ++month;
    } else if (starts("Jan")) {
      li += 3;
      ok = word(kMonths, 12, true, &month);
      ++month;
    } else if (starts("Monday")) {
      li += 6;
      ok = word(kDays, 7, false, &ignored);
    } else if (starts("Mon")) {
      li += 3;
      ok = word(kDays, 7, true, &ignored);
    } else if (starts("MST")) {
      li += 3;
      ok = v.compare(vi, 3, "UTC") == 0 || v.compare(vi, 3, "GMT") == 0;
      vi += 3;
    } else if (starts("2006")) {
      li += 4;
      ok = num(4, 4, &year);
    } else if (starts("2")) {
      li += 1;
      ok = num(1, 2, &day);
    } else if (starts("_2")) {
      li += 2;
      if (vi < v.size() && v[vi] == ' ') ++vi;
      ok = num(1, 2, &day);
    } else if (starts("02")) {
      li += 2;
      ok = num(2, 2, &day);
    } else if (starts("06")) {
      li += 2;
      ok = num(2, 2, &year);
      year += year >= 69 ? 1900 : 2000;
    } else if (starts("01")) {
      li += 2;
      ok = num(2, 2, &month);
    } else if (starts("15")) {
      li += 2;
      ok = num(1, 2, &hour);
    } else if (starts("1")) {
      li += 1;
      ok = num(1, 2, &month);
    } else if (starts("03")) {
      li += 2;
      ok = num(2, 2, &hour);
    } else if (starts("3")) {
      li += 1;
      ok = num(1, 2, &hour);
    } else if (starts("04")) {
      li += 2;
      ok = num(2, 2, &minute);
    } else if (starts("4")) {
      li += 1;
      ok = num(1, 2, &minute);
    } else if (starts("05")) {
      li += 2;
      ok = num(2, 2, &sec);
      if (!(li < layout.size() && (layout[li] == '.' || layout[li] == ','))) fraction();
    } else if (starts("5")) {
      li += 1;
      ok = num(1, 2, &sec);
      if (!(li < layout.size() && (layout[li] == '.' || layout[li] == ','))) fraction();
    } else if (starts("PM") || starts("pm")) {
      bool upper = layout[li] == 'P';
      li += 2;
      std::string am = upper ? "AM" : "am", p = upper ? "PM" : "pm";
      hasPm = true;
      if (v.compare(vi, 2, p) == 0) {
        pm = true;
      } else if (v.compare(vi, 2, am) != 0) {
        ok = false;
      }
      vi += 2;
    } else if (starts("Z07:00:00") || starts("-07:00:00")) {
      ok = zone(layout[li] == 'Z', true, true, false);
      li += 9;
    } else if (starts("Z07:00") || starts("-07:00")) {
      ok = zone(layout[li] == 'Z', true, false, false);
      li += 6;
    } else if (starts("Z0700") || starts("-0700")) {
      ok = zone(layout[li] == 'Z', false, false, false);
      li += 5;
    } else if (starts("Z07") || starts("-07")) {
      ok = zone(layout[li] == 'Z', false, false, true);
      li += 3;
    } else if ((layout[li] == '.' || layout[li] == ',') && li + 1 < layout.size() &&
               (layout[li + 1] == '0' || layout[li + 1] == '9')) {
      ++li;
      while (li < layout.size() && (layout[li] == '0' || layout[li] == '9')) ++li;
      fraction();
    } else {
      if (vi >= v.size() || v[vi] != layout[li]) {
        return "cannot parse " + Value::String(v.substr(std::min(vi, v.size()))).ToJson() + " as " +
               Value::String(layout.substr(li)).ToJson();
      }
      ++li;
      ++vi;
    }
    if (!ok)
      return "cannot parse " + Value::String(v).ToJson() + " as " + Value::String(layout).ToJson();
  }
  if (vi != v.size()) return "extra text: " + Value::String(v.substr(vi)).ToJson();
  if (hasPm) {
    if (hour == 12) hour = 0;
    if (pm) hour += 12;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || sec > 59)
    return "value out of range";
  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  Int128 total =
      (static_cast<Int128>(days) * 86400 + hour * 3600 + minute * 60 + sec - offset) * 1000000000 +
      frac;
  if (total < INT64_MIN || total > INT64_MAX) return "time outside of valid range";
  *ns = static_cast<std::int64_t>(total);
  return "";
}

std::string FormatGoLayout(std::string layout, std::int64_t wallNs, std::int32_t offset,
                           const std::string& abbr) {
  layout = ExpandNamedLayout(std::move(layout));
  std::int64_t days = wallNs / 86400000000000LL - (wallNs % 86400000000000LL < 0 ? 1 : 0);
  std::int64_t rest = wallNs - days * 86400000000000LL;
  std::int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  std::int64_t sod = rest / 1000000000, frac = rest % 1000000000;
  int hour = static_cast<int>(sod / 3600), minute = static_cast<int>(sod / 60 % 60),
      sec = static_cast<int>(sod % 60);
  int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  std::string out;
  char buf[32];
  auto two = [&](int v) {
    std::snprintf(buf, sizeof buf, "%02d", v);
    out += buf;
  };
  auto zone = [&](bool z, bool colon, bool hoursOnly) {
    if (z && offset == 0) {
      out += 'Z';
      return;
    }
    int o = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    two(o / 3600);
    if (hoursOnly) return;
    if (colon) out += ':';
    two(o / 60 % 60);
  };
  auto starts = [&](std::size_t i, const char* tok) {
    return layout.compare(i, std::strlen(tok), tok) == 0;
  };
  for (std::size_t i = 0; i < layout.size();) {
    if (starts(i, "January")) {
      out += kMonths[mo - 1];
      i += 7;
    } else if (starts(i, "Jan")) {
      out += std::string(kMonths[mo - 1]).substr(0, 3);
      i += 3;
    } else if (starts(i, "Monday")) {
      out += kDays[weekday];
      i += 6;
    } else if (starts(i, "Mon")) {
      out += std::string(kDays[weekday]).substr(0, 3);
      i += 3;
    } else if (starts(i, "MST")) {
      out += abbr;
      i += 3;
    } else if (starts(i, "2006")) {
      std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
      out += buf;
      i += 4;
    } else if (starts(i, "_2")) {
      std::snprintf(buf, sizeof buf, "%2u", d);
      out += buf;
      i += 2;
    } else if (starts(i, "02")) {
      two(static_cast<int>(d));
      i += 2;
    } else if (starts(i, "06")) {
      two(static_cast<int>(((y % 100) + 100) % 100));
      i += 2;
    } else if (starts(i, "01")) {
      two(static_cast<int>(mo));
      i += 2;
    } else if (starts(i, "15")) {
      two(hour);
      i += 2;
    } else if (starts(i, "03")) {
      two(hour % 12 == 0 ? 12 : hour % 12);
      i += 2;
    } else if (starts(i, "04")) {
      two(minute);
      i += 2;
    } else if (starts(i, "05")) {
      two(sec);
      i += 2;
    } else if (starts(i, "PM") || starts(i, "pm")) {
      bool upper = layout[i] == 'P';
      out += hour >= 12 ? (upper ? "PM" : "pm") : (upper ? "AM" : "am");
      i += 2;
    } else if (starts(i, "Z07:00") || starts(i, "-07:00")) {
      zone(layout[i] == 'Z', true, false);
      i += 6;
    } else if (starts(i, "Z0700") || starts(i, "-0700")) {
      zone(layout[i] == 'Z', false, false);
      i += 5;
    } else if (starts(i, "Z07") || starts(i, "-07")) {
      zone(layout[i] == 'Z', false, true);
      i += 3;
    } else if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() &&
               (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      char kind = layout[i + 1];
      std::size_t j = i + 1;
      while (j < layout.size() && layout[j] == kind) ++j;
      std::size_t digits = j - i - 1;
      std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
      std::string f(buf, std::min<std::size_t>(digits, 9));
      if (kind == '9') {
        while (!f.empty() && f.back() == '0') f.pop_back();
        if (!f.empty()) out += layout[i] + f;
      } else {
        out += layout[i] + f;
      }
      i = j;
    } else if (starts(i, "1")) {
      out += std::to_string(mo);
      i += 1;
    } else if (starts(i, "2")) {
      out += std::to_string(d);
      i += 1;
    } else if (starts(i, "3")) {
      out += std::to_string(hour % 12 == 0 ? 12 : hour % 12);
      i += 1;
    } else if (starts(i, "4")) {
      out += std::to_string(minute);
      i += 1;
    } else if (starts(i, "5")) {
      out += std::to_string(sec);
      i += 1;
    } else {
      out += layout[i++];
    }
  }
  return out;
}

bool ParseRfc3339(const std::string& s, std::int64_t* ns) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  auto num = [&](std::size_t pos, std::size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &sec)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return false;
    while (digits < 9) {
      frac *= 10;
      ++digits;
    }
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om))
      return false;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  Int128 total = static_cast<Int128>(secs) * 1000000000 + frac;
  if (total < INT64_MIN || total > INT64_MAX) {
    *ns = secs < 0 ? INT64_MIN : INT64_MAX;
    return false;
  }
  *ns = static_cast<std::int64_t>(total);
  return true;
}

// --- time zones, read from the system's TZif files ------------------------------------
struct Zone {
  std::vector<std::int64_t> transitions;                    // UTC seconds
  std::vector<std::uint8_t> types;                          // per transition
  std::vector<std::pair<std::int32_t, std::string>> infos;  // offset, abbreviation
};

std::int64_t ReadBe(const std::string& d, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i)
    v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

bool ParseTzif(const std::string& d, Zone* z) {
  auto counts = [&](std::size_t at, std::int64_t c[6]) {
    if (d.size() < at + 44 || d.compare(at, 4, "TZif") != 0) return false;
    for (int i = 0; i < 6; ++i) c[i] = ReadBe(d, at + 20 + static_cast<std::size_t>(i) * 4, 4);
    return true;
  };
  std::int64_t c[6];
  if (!counts(0, c)) return false;
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  std::size_t at = 44;
  int timeSize = 4;
  if (d[4] >= '2') {
    // Skip the 32-bit block; use the 64-bit one that follows.
    at += static_cast<std::size_t>(c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]);
    if (!counts(at, c)) return false;
    at += 44;
    timeSize = 8;
  }
  std::size_t need = at + static_cast<std::size_t>(c[3] * (timeSize + 1) + c[4] * 6 + c[5]);
  if (d.size() < need || c[4] <= 0) return false;
  for (std::int64_t i = 0; i < c[3]; ++i)
    z->transitions.push_back(ReadBe(d, at + static_cast<std::size_t>(i * timeSize), timeSize));
  at += static_cast<std::size_t>(c[3] * timeSize);
  for (std::int64_t i = 0; i < c[3]; ++i)
    z->types.push_back(static_cast<std::uint8_t>(d[at + static_cast<std::size_t>(i)]));
  at += static_cast<std::size_t>(c[3]);
  std::size_t abbrAt = at + static_cast<std::size_t>(c[4] * 6);
  for (std::int64_t i = 0; i < c[4]; ++i) {
    std::size_t t = at + static_cast<std::size_t>(i * 6);
    auto off = static_cast<std::int32_t>(ReadBe(d, t, 4));
    std::size_t ai = abbrAt + static_cast<unsigned char>(d[t + 5]);
    std::string abbr;
    while (ai < d.size() && d[ai] != '\0' && ai < abbrAt + static_cast<std::size_t>(c[5]))
      abbr += d[ai++];
    z->infos.emplace_back(off, abbr);
  }
  for (std::uint8_t t : z->types) {
    if (t >= z->infos.size()) return false;
  }
  return true;
}

// The zone's offset from UTC at a UTC instant; false for an unknown zone. Zones are read
// once per thread, so that no lock is needed.
bool ZoneOffset(const std::string& name, std::int64_t utcSec, std::int32_t* offset,
                std::string* abbr) {
  if (name.empty() || name == "UTC") {
    *offset = 0;
    *abbr = "UTC";
    return true;
  }
  if (name.find("..") != std::string::npos || name[0] == '/') return false;
  thread_local std::map<std::string, std::shared_ptr<Zone>> zones;
  auto it = zones.find(name);
  if (it == zones.end()) {
    std::string path = name == "Local" ? "/etc/localtime" : "/usr/share/zoneinfo/" + name;
    std::shared_ptr<Zone> z;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      std::string data;
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
      std::fclose(f);
      auto parsed = std::make_shared<Zone>();
      if (ParseTzif(data, parsed.get())) z = parsed;
    }
    it = zones.emplace(name, z).first;
  }
  if (!it->second) return false;
  const Zone& z = *it->second;
  std::size_t type = 0;
  auto pos = std::upper_bound(z.transitions.begin(), z.transitions.end(), utcSec);
  if (pos != z.transitions.begin())
    type = z.types[static_cast<std::size_t>(pos - z.transitions.begin()) - 1];
  *offset = z.infos[type].first;
  *abbr = z.infos[type].second;
  return true;
}

// A time argument: nanoseconds, or [nanoseconds, zone] (and a layout for time.format). With
// local, *ns is the wall clock of the zone.
errors::Err TimeArg(std::string_view fn, const Value& a, std::int64_t* ns, bool local = true,
                    std::int32_t* offsetOut = nullptr, std::string* abbrOut = nullptr,
                    std::string* layout = nullptr) {
  Value v = a;
  std::string zone;
  if (a.IsArray()) {
    std::size_t n = a.Items().size();
    if (n != 2 && !(layout && n == 3)) return BuiltinErr(fn, "array must have two elements");
    v = a.Items()[0];
    const Value& tz = a.Items()[1];
    if (!tz.IsString()) return OperandError(fn, 1, "string", tz);
    zone = tz.AsString();
    if (n == 3 && layout != nullptr) {
      if (!a.Items()[2].IsString()) return OperandError(fn, 1, "string", a.Items()[2]);
      *layout = a.Items()[2].AsString();
    }
  }
  if (!v.IsNumber()) return OperandError(fn, 1, "one of {number, array}", a);
  if (!v.ToInt64(ns)) {
    double d = v.AsDouble();
    if (std::fabs(d) > 9.2e18) return BuiltinErr(fn, "timestamp too big");
    *ns = static_cast<std::int64_t>(d);
  }
  std::int32_t offset = 0;
  std::string abbr;
  std::int64_t secs = *ns / 1000000000 - (*ns % 1000000000 < 0 ? 1 : 0);
  if (!ZoneOffset(zone, secs, &offset, &abbr)) return BuiltinErr(fn, "unknown time zone " + zone);
  if (local) *ns += static_cast<std::int64_t>(offset) * 1000000000;
  if (offsetOut) *offsetOut = offset;
  if (abbrOut) *abbrOut = abbr;
  return nullptr;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// --- units -----------------------------------------------------------------
errors::Err ParseUnits(std::string_view fn, std::string s, bool bytes, Value* out) {
  if (s.find(' ') != std::string::npos)
    return BuiltinErr(fn, "spaces not allowed in resource strings");
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t digitsStart = i;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
  std::string mantissa = s.substr(0, i);
  bool anyDigit = false;
  for (std::size_t k = digitsStart; k < i; ++k)
    anyDigit = anyDigit || std::isdigit(static_cast<unsigned char>(s[k]));
  if (!anyDigit) return BuiltinErr(fn, "no amount provided");
  if (std::count(mantissa.begin(), mantissa.end(), '.') > 1)
    return BuiltinErr(fn, "could not parse amount to a number");
  // An exponent only when digits follow the e (a bare e is the exa suffix).
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t k = i + 1;
    bool neg = false;
    if (k < s.size() && (s[k] == '-' || s[k] == '+')) neg = s[k++] == '-';
    if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
      std::size_t d = k;
      while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
      if (k - d > 4) return BuiltinErr(fn, "exponent too large");
      exponent = std::stol(s.substr(d, k - d));
      if (neg) exponent = -exponent;
      if (exponent > 300 || exponent < -300) return BuiltinErr(fn, "exponent too large");
      i = k;
    }
  }
  std::string numText = mantissa;
  if (numText.back() == '.') numText += "0";
  std::size_t firstDigit = (numText[0] == '-' || numText[0] == '+') ? 1 : 0;
  if (numText[firstDigit] == '.') numText.insert(firstDigit, "0");
  if (numText[0] == '+') numText.erase(0, 1);
  numText += "e" + std::to_string(exponent);
  Value n = Value::NumberFromText(numText);
  if (!n.defined()) return BuiltinErr(fn, "could not parse amount to a number");
  std::string unit = s.substr(i);
  static const char* const kPowers = "kmgtpe";
  Value factor;
  if (bytes) {
    std::string u = Lower(unit);
    if (!u.empty() && u.back() == 'b') u.pop_back();
    if (u.empty()) {
      factor = Value::Int(1);
    } else if (const char* p = std::strchr(kPowers, u[0]);
               p && (u.size() == 1 || (u.size() == 2 && u[1] == 'i'))) {
      Value base = Value::Int(u.size() == 2 ? 1024 : 1000);
      factor = Value::Int(1);
      for (long k = 0; k <= p - kPowers; ++k) factor = NumMul(factor, base);
    }
  } else if (unit.empty()) {
    factor = Value::Int(1);
  } else if (unit == "m") {
    factor = Value::NumberFromText("0.001");
  } else if (unit.size() == 2 && (unit[1] == 'i' || unit[1] == 'I')) {
    const char* p = std::strchr(kPowers, std::tolower(static_cast<unsigned char>(unit[0])));
    if (p) {
      factor = Value::Int(1);
      for (long k = 0; k <= p - kPowers; ++k) factor = NumMul(factor, Value::Int(1024));
    }
  } else if (unit.size() == 1) {
    const char* p = std::strchr(kPowers, std::tolower(static_cast<unsigned char>(unit[0])));
    if (p) {
      factor = Value::Int(1);
      for (long k = 0; k <= p - kPowers; ++k) factor = NumMul(factor, Value::Int(1000));
    }
  }
  if (!factor.defined()) return BuiltinErr(fn, "unknown unit");
  Value r = NumMul(n, factor);
  if (bytes) r = NumFloor(r);
  *out = r;
  return nullptr;
}

// --- strings.render_template: the text/template subset policies use ---------------------
// Text, {{.field.path}}, {{$var}}, {{if}}/{{else}}/{{end}}, {{range [$i, $v :=] x}} and
// {{with x}}, with "{{-" and "-}}" trimming. A missing field prints "<undefined>".
struct TmplNode {
  enum Kind { Text, Print, If, Range, With } kind = Text;
  std::string text;  // Text; otherwise the operand
  std::string keyVar, valVar;
  std::vector<TmplNode> body, elseBody;
};

struct TmplParser {
  std::vector<std::pair<bool, std::string>> parts;  // (is action, text)
  std::size_t pos = 0;
  std::string err;

  bool split(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t open = s.find("{{", i);
      std::string text = s.substr(i, open == std::string::npos ? std::string::npos : open - i);
      if (open == std::string::npos) {
        parts.emplace_back(false, text);
        break;
      }
      std::size_t close = s.find("}}", open + 2);
      if (close == std::string::npos) {
        err = "template: unclosed action";
        return false;
      }
      std::string act = s.substr(open + 2, close - open - 2);
      bool trimLeft = act.starts_with("-") && act.size() > 1 && act[1] == ' ';
      bool trimRight = act.ends_with("-") && act.size() > 1 && act[act.size() - 2] == ' ';
      if (trimLeft) {
        act.erase(0, 1);
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
      }
      if (trimRight) act.pop_back();
      parts.emplace_back(false, text);
      std::size_t a = act.find_first_not_of(' '), b = act.find_last_not_of(' ');
      parts.emplace_back(true, a == std::string::npos ? "" : act.substr(a, b - a + 1));
      i = close + 2;
      if (trimRight) {
        while (i < s.size() && std::strchr(" \t\r\n", s[i])) ++i;
      }
    }
    return true;
  }

  // Nodes up to {{end}} or {{else}} (returned in *term), or the end.
  bool list(std::vector<TmplNode>* out, std::string* term) {
    while (pos < parts.size()) {
      auto [action, text] = parts[pos++];
      if (!action) {
        if (!text.empty()) out->push_back(TmplNode{TmplNode::Text, text, "", "", {}, {}});
        continue;
      }
      if (text.starts_with("/*")) continue;
      if (text == "end" || text == "else") {
        *term = text;
        return true;
      }
      TmplNode n;
      std::string rest;
      if (text.starts_with("if ")) {
        n.kind = TmplNode::If;
        rest = text.substr(3);
      } else if (text.starts_with("with ")) {
        n.kind = TmplNode::With;
        rest = text.substr(5);
      } else if (text.starts_with("range ")) {
        n.kind = TmplNode::Range;
        rest = text.substr(6);
        std::size_t assign = rest.find(":=");
        if (assign != std::string::npos) {
          std::string vars = rest.substr(0, assign);
          rest = rest.substr(assign + 2);
          std::size_t comma = vars.find(',');
          auto trim = [](std::string v) {
            std::size_t a = v.find_first_not_of(' '), b = v.find_last_not_of(' ');
            return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
          };
          if (comma == std::string::npos) {
            n.valVar = trim(vars);
          } else {
            n.keyVar = trim(vars.substr(0, comma));
            n.valVar = trim(vars.substr(comma + 1));
          }
        }
      } else {
        n.kind = TmplNode::Print;
        rest = text;
      }
      std::size_t a = rest.find_first_not_of(' '), b = rest.find_last_not_of(' ');
      n.text = a == std::string::npos ? "" : rest.substr(a, b - a + 1);
      if (n.text.empty()) {
        err = "template: missing value for command";
        return false;
      }
      if (n.kind != TmplNode::Print) {
        std::string t;
        if (!list(&n.body, &t)) return false;
        if (t == "else") {
          if (!list(&n.elseBody, &t)) return false;
        }
        if (t != "end") {
          err = "template: unexpected EOF";
          return false;
        }
      }
      out->push_back(std::move(n));
    }
    term->clear();
    return true;
  }
};

struct TmplEval {
  Value root;
  std::vector<std::pair<std::string, Value>> vars;

  static bool Field(Value* v, const std::string& path) {
    std::size_t i = 0;
    while (i < path.size()) {
      std::size_t dot = path.find('.', i);
      std::string name = path.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
      i = dot == std::string::npos ? path.size() : dot + 1;
      if (name.empty()) continue;
      const Value* m = v->IsObject() ? v->Find(std::string_view(name)) : nullptr;
      if (!m) return false;
      *v = *m;
    }
    return true;
  }

  // The operand's value; false when it is missing.
  bool operand(const std::string& op, const Value& dot, Value* out) {
    if (op.starts_with(".")) {
      *out = dot;
      return Field(out, op.substr(1));
    }
    if (op.starts_with("$")) {
      std::size_t d = op.find('.');
      std::string name = op.substr(0, d);
      bool found = false;
      if (name == "$") {
        *out = root;
        found = true;
      }
      for (auto it = vars.rbegin(); !found && it != vars.rend(); ++it) {
        if (it->first == name) {
          *out = it->second;
          found = true;
        }
      }
      if (!found) return false;
      return d == std::string::npos || Field(out, op.substr(d + 1));
    }
    if (op.starts_with("\"")) {
      auto r = ParseJson(op);
      *out = r.value;
      return !r.err;
    }
    Value n = Value::NumberFromText(op);
    if (n.defined()) {
      *out = n;
      return true;
    }
    if (op == "true" || op == "false") {
      *out = Value::Bool(op == "true");
      return true;
    }
    if (op == "nil") {
      *out = Value::Null();
      return true;
    }
    return false;
  }

  static bool Truth(bool found, const Value& v) {
    if (!found || v.IsNull() || v.IsFalse()) return false;
    if (v.IsString()) return !v.AsString().empty();
    if (v.IsNumber()) return !(v == Value::Int(0));
    if (v.IsArray() || v.IsSet()) return !v.Items().empty();
    if (v.IsObject()) return !v.Members().empty();
    return true;
  }

  static std::string Print(const Value& v) {
    if (v.IsString()) return v.AsString();
    if (v.IsNull()) return "<nil>";
    if (v.IsArray() || v.IsSet()) {
      std::string s = "[";
      for (std::size_t i = 0; i < v.Items().size(); ++i) {
        if (i) s += " ";
        s += Print(v.Items()[i]);
      }
      return s + "]";
    }
    if (v.IsObject()) {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, x] : v.Members()) {
        if (!first) s += " ";
        first = false;
        s += Print(k) + ":" + Print(x);
      }
      return s + "]";
    }
    return v.ToJson();
  }

  void run(const std::vector<TmplNode>& nodes, const Value& dot, std::string* out) {
    for (const TmplNode& n : nodes) {
      Value v;
      bool found = n.kind == TmplNode::Text ? false : operand(n.text, dot, &v);
      switch (n.kind) {
        case TmplNode::Text:
          *out += n.text;
          break;
        case TmplNode::Print:
          *out += found ? Print(v) : "<undefined>";
          break;
        case TmplNode::If:
          run(Truth(found, v) ? n.body : n.elseBody, dot, out);
          break;
        case TmplNode::With:
          if (Truth(found, v)) {
            run(n.body, v, out);
          } else {
            run(n.elseBody, dot, out);
          }
          break;
        case TmplNode::Range: {
          std::vector<std::pair<Value, Value>> items;
          if (found && (v.IsArray() || v.IsSet())) {
            for (std::size_t i = 0; i < v.Items().size(); ++i)
              items.emplace_back(Value::Int(static_cast<std::int64_t>(i)), v.Items()[i]);
          } else if (found && v.IsObject()) {
            for (const auto& [k, x] : v.Members()) items.emplace_back(k, x);
            std::sort(items.begin(), items.end());
          }
          if (items.empty()) {
            run(n.elseBody, dot, out);
            break;
          }
          for (const auto& [k, x] : items) {
            std::size_t mark = vars.size();
            if (!n.keyVar.empty()) vars.emplace_back(n.keyVar, k);
            if (!n.valVar.empty()) vars.emplace_back(n.valVar, x);
            run(n.body, x, out);
            vars.resize(mark);
          }
          break;
        }
      }
    }
  }
};

// --- regex.globs_match: whether two patterns of single-character items (literals, '.',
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

}  // namespace

void RegisterStrings(std::vector<Builtin>& b) {
  auto add = [&](const char* name, std::size_t arity, BuiltinFn fn) {
    b.push_back(Builtin{name, arity, fn});
  };

  add("concat", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("concat", a, 0));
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
  });
  add("contains", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("contains", a, 0));
    CHECK(WantString("contains", a, 1));
    *out = Value::Bool(a[0].AsString().find(a[1].AsString()) != std::string::npos);
    return nullptr;
  });
  add("startswith", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("startswith", a, 0));
    CHECK(WantString("startswith", a, 1));
    *out = Value::Bool(a[0].AsString().starts_with(a[1].AsString()));
    return nullptr;
  });
  add("endswith", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("endswith", a, 0));
    CHECK(WantString("endswith", a, 1));
    *out = Value::Bool(a[0].AsString().ends_with(a[1].AsString()));
    return nullptr;
  });
  add("lower", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("lower", a, 0));
    *out = Value::String(Lower(a[0].AsString()));
    return nullptr;
  });
  add("upper", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("upper", a, 0));
    *out = Value::String(Upper(a[0].AsString()));
    return nullptr;
  });
  add("split", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("split", a, 0));
    CHECK(WantString("split", a, 1));
    ValueList parts;
    for (auto& p : Split(a[0].AsString(), a[1].AsString())) parts.push_back(Value::String(p));
    *out = Value::Array(std::move(parts));
    return nullptr;
  });
  add("replace", 3, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    for (std::size_t i = 0; i < 3; ++i) CHECK(WantString("replace", a, i));
    *out = Value::String(ReplaceAll(a[0].AsString(), a[1].AsString(), a[2].AsString()));
    return nullptr;
  });
  add("strings.replace_n", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("strings.replace_n", a, 0, Kind::Object));
    CHECK(WantString("strings.replace_n", a, 1));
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
  });
  add("substring", 3, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("substring", a, 0));
    CHECK(WantInteger("substring", a, 1));
    CHECK(WantInteger("substring", a, 2));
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
  });
  add("indexof", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("indexof", a, 0));
    CHECK(WantString("indexof", a, 1));
    std::size_t p = a[0].AsString().find(a[1].AsString());
    *out = Value::Int(p == std::string::npos
                          ? -1
                          : static_cast<std::int64_t>(Utf8Length(a[0].AsString().substr(0, p))));
    return nullptr;
  });
  add("indexof_n", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("indexof_n", a, 0));
    CHECK(WantString("indexof_n", a, 1));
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
  });
  add("trim", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("trim", a, 0));
    CHECK(WantString("trim", a, 1));
    *out = Value::String(TrimRight(TrimLeft(a[0].AsString(), a[1].AsString()), a[1].AsString()));
    return nullptr;
  });
  add("trim_left", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("trim_left", a, 0));
    CHECK(WantString("trim_left", a, 1));
    *out = Value::String(TrimLeft(a[0].AsString(), a[1].AsString()));
    return nullptr;
  });
  add("trim_right", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("trim_right", a, 0));
    CHECK(WantString("trim_right", a, 1));
    *out = Value::String(TrimRight(a[0].AsString(), a[1].AsString()));
    return nullptr;
  });
  add("trim_prefix", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("trim_prefix", a, 0));
    CHECK(WantString("trim_prefix", a, 1));
    const std::string& s = a[0].AsString();
    const std::string& p = a[1].AsString();
    *out = s.starts_with(p) ? Value::String(s.substr(p.size())) : a[0];
    return nullptr;
  });
  add("trim_suffix", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("trim_suffix", a, 0));
    CHECK(WantString("trim_suffix", a, 1));
    const std::string& s = a[0].AsString();
    const std::string& p = a[1].AsString();
    *out = s.ends_with(p) ? Value::String(s.substr(0, s.size() - p.size())) : a[0];
    return nullptr;
  });
  add("trim_space", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("trim_space", a, 0));
    *out = Value::String(
        TrimRight(TrimLeft(a[0].AsString(), " \t\n\r\v\f\u0085\u00a0"), " \t\n\r\v\f\u0085\u00a0"));
    return nullptr;
  });
  add("strings.reverse", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("strings.reverse", a, 0));
    auto cps = Utf8Decode(a[0].AsString());
    std::reverse(cps.begin(), cps.end());
    *out = Value::String(Utf8Encode(cps));
    return nullptr;
  });
  add("strings.count", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("strings.count", a, 0));
    CHECK(WantString("strings.count", a, 1));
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
  });
  add("strings.any_prefix_match", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    return AnyAffixMatch("strings.any_prefix_match", a, out,
                         [](std::string_view s, std::string_view p) { return s.starts_with(p); });
  });
  add("strings.any_suffix_match", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    return AnyAffixMatch("strings.any_suffix_match", a, out,
                         [](std::string_view s, std::string_view p) { return s.ends_with(p); });
  });
  add("sprintf", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("sprintf", a, 0));
    CHECK(Want("sprintf", a, 1, Kind::Array));
    std::string s;
    CHECK(Sprintf(a[0].AsString(), a[1].Items(), &s));
    *out = Value::String(std::move(s));
    return nullptr;
  });
  add("format_int", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantNumber("format_int", a, 0));
    CHECK(WantNumber("format_int", a, 1));
    std::int64_t base;
    if (!a[1].ToInt64(&base) || (base != 2 && base != 8 && base != 10 && base != 16)) {
      return TypeErr("format_int", "operand 2 must be one of {2, 8, 10, 16}");
    }
    // Truncated toward zero, in any size.
    Value n = a[0] < Value::Int(0) ? NumCeil(a[0]) : NumFloor(a[0]);
    mpz_class z(n.NumberText(), 10);
    *out = Value::String(z.get_str(static_cast<int>(base)));
    return nullptr;
  });
  add("to_number", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    switch (a[0].kind()) {
      case Kind::Null:
        *out = Value::Int(0);
        return nullptr;
      case Kind::Bool:
        *out = Value::Int(a[0].AsBool() ? 1 : 0);
        return nullptr;
      case Kind::Number:
        *out = a[0];
        return nullptr;
      case Kind::String: {
        const std::string& s = a[0].AsString();
        Value v = Value::NumberFromText(s);
        std::string lower = Lower(s);
        if (!lower.empty() && (lower[0] == '-' || lower[0] == '+')) lower.erase(0, 1);
        if (lower == "nan" || lower == "inf" || lower == "infinity") {
          return TypeErr("to_number", "operand 1 must be a finite number but got " + s);
        }
        if (!v.defined() || s.empty() || s[0] == '+' ||
            s.find_first_of("xX") != std::string::npos) {
          return BuiltinErr("to_number", "strconv.ParseFloat: parsing " +
                                             Value::String(s).ToJson() + ": invalid syntax");
        }
        *out = v;
        return nullptr;
      }
      default:
        return OperandError("to_number", 1, "one of {boolean, null, number, string}", a[0]);
    }
  });

  // Regular expressions.
  add("regex.globs_match", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("regex.globs_match", a, 0));
    CHECK(WantString("regex.globs_match", a, 1));
    std::vector<GlobItem> x, y;
    CHECK(GlobItems(a[0].AsString(), &x));
    CHECK(GlobItems(a[1].AsString(), &y));
    *out = Value::Bool(GlobsIntersect(x, y));
    return nullptr;
  });
  add("regex.template_match", 4, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    const char* fn = "regex.template_match";
    for (std::size_t i = 0; i < 4; ++i) CHECK(WantString(fn, a, i));
    if (a[2].AsString().empty() || a[3].AsString().empty())
      return BuiltinErr(fn, "delimiters must not be empty");
    std::string pattern;
    CHECK(TemplatePattern(a[0].AsString(), a[2].AsString(), a[3].AsString(), &pattern));
    std::shared_ptr<RE2> re;
    CHECK(RegexFor(fn, pattern, &re));
    *out = Value::Bool(RE2::PartialMatch(a[1].AsString(), *re));
    return nullptr;
  });
  add("strings.render_template", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    const char* fn = "strings.render_template";
    CHECK(WantString(fn, a, 0));
    CHECK(Want(fn, a, 1, Kind::Object));
    TmplParser p;
    std::vector<TmplNode> nodes;
    std::string term;
    if (!p.split(a[0].AsString()) || !p.list(&nodes, &term)) return BuiltinErr(fn, p.err);
    if (!term.empty()) return BuiltinErr(fn, "template: unexpected {{" + term + "}}");
    TmplEval e;
    e.root = a[1];
    std::string text;
    e.run(nodes, a[1], &text);
    *out = Value::String(std::move(text));
    return nullptr;
  });
  add("regex.match", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("regex.match", a, 0));
    CHECK(WantString("regex.match", a, 1));
    std::shared_ptr<RE2> re;
    CHECK(RegexFor("regex.match", a[0].AsString(), &re));
    *out = Value::Bool(RE2::PartialMatch(a[1].AsString(), *re));
    return nullptr;
  });
  add("regex.is_valid", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(a[0].IsString() && Regex(a[0].AsString())->ok());
    return nullptr;
  });
  add("regex.split", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("regex.split", a, 0));
    CHECK(WantString("regex.split", a, 1));
    std::shared_ptr<RE2> re;
    CHECK(RegexFor("regex.split", a[0].AsString(), &re));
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
  });
  add("regex.find_n", 3, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("regex.find_n", a, 0));
    CHECK(WantString("regex.find_n", a, 1));
    CHECK(WantNumber("regex.find_n", a, 2));
    std::shared_ptr<RE2> re;
    CHECK(RegexFor("regex.find_n", a[0].AsString(), &re));
    std::int64_t n = -1;
    a[2].ToInt64(&n);
    ValueList found;
    for (const auto& m : FindAll(*re, a[1].AsString(), n)) found.push_back(Value::String(m[0]));
    *out = Value::Array(std::move(found));
    return nullptr;
  });
  add("regex.find_all_string_submatch_n", 3,
      [](BuiltinContext&, Args a, Value* out) -> errors::Err {
        CHECK(WantString("regex.find_all_string_submatch_n", a, 0));
        CHECK(WantString("regex.find_all_string_submatch_n", a, 1));
        CHECK(WantNumber("regex.find_all_string_submatch_n", a, 2));
        std::shared_ptr<RE2> re;
        CHECK(RegexFor("regex.find_all_string_submatch_n", a[0].AsString(), &re));
        std::int64_t n = -1;
        a[2].ToInt64(&n);
        ValueList found;
        for (const auto& m : FindAll(*re, a[1].AsString(), n)) {
          ValueList groups;
          for (const auto& g : m) groups.push_back(Value::String(g));
          found.push_back(Value::Array(std::move(groups)));
        }
        *out = Value::Array(std::move(found));
        return nullptr;
      });
  add("regex.replace", 3, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    for (std::size_t i = 0; i < 3; ++i) CHECK(WantString("regex.replace", a, i));
    std::shared_ptr<RE2> re;
    CHECK(RegexFor("regex.replace", a[1].AsString(), &re));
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
  });

  // Globs.
  add("glob.match", 3, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("glob.match", a, 0));
    CHECK(WantString("glob.match", a, 2));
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
  });
  add("glob.quote_meta", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("glob.quote_meta", a, 0));
    std::string s;
    for (char c : a[0].AsString()) {
      if (std::string_view("*?\\[]{}").find(c) != std::string_view::npos) s += '\\';
      s += c;
    }
    *out = Value::String(std::move(s));
    return nullptr;
  });

  // Time.
  add("time.parse_rfc3339_ns", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("time.parse_rfc3339_ns", a, 0));
    std::int64_t ns;
    if (!ParseRfc3339(a[0].AsString(), &ns)) {
      if (ns == INT64_MIN || ns == INT64_MAX)
        return BuiltinErr("time.parse_rfc3339_ns", "time outside of valid range");
      return BuiltinErr("time.parse_rfc3339_ns",
                        "parsing time \"" + a[0].AsString() + "\" as RFC3339 failed");
    }
    *out = Value::Int(ns);
    return nullptr;
  });
  add("time.parse_ns", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("time.parse_ns", a, 0));
    CHECK(WantString("time.parse_ns", a, 1));
    std::int64_t ns = 0;
    std::string err = ParseGoLayout(a[0].AsString(), a[1].AsString(), &ns);
    if (!err.empty()) return BuiltinErr("time.parse_ns", err);
    *out = Value::Int(ns);
    return nullptr;
  });
  add("time.format", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t ns;
    std::int32_t offset = 0;
    std::string abbr, layout = "RFC3339Nano";
    if (a[0].IsNumber() && !a[0].IsInteger()) return BuiltinErr("time.format", "timestamp too big");
    if (a[0].IsNumber() && !a[0].FitsInt64()) return BuiltinErr("time.format", "timestamp too big");
    CHECK(TimeArg("time.format", a[0], &ns, true, &offset, &abbr, &layout));
    *out = Value::String(FormatGoLayout(layout, ns, offset, abbr));
    return nullptr;
  });
  add("time.parse_duration_ns", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("time.parse_duration_ns", a, 0));
    // Go durations: an optional sign, then numbers with units ("1h2m3.5s", "100ms").
    const std::string& s = a[0].AsString();
    std::string err = "time: invalid duration " + a[0].ToJson();
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    if (s.substr(i) == "0") {
      *out = Value::Int(0);
      return nullptr;
    }
    if (i >= s.size()) return BuiltinErr("time.parse_duration_ns", err);
    static const std::pair<const char*, std::int64_t> kUnits[] = {
        {"ns", 1},       {"us", 1000},      {"\u00b5s", 1000},    {"\u03bcs", 1000},
        {"ms", 1000000}, {"s", 1000000000}, {"m", 60000000000LL}, {"h", 3600000000000LL}};
    Value total = Value::Int(0);
    while (i < s.size()) {
      std::size_t start = i;
      while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
      if (i == start) return BuiltinErr("time.parse_duration_ns", err);
      Value n = Value::NumberFromText(s.substr(start, i - start));
      if (!n.defined()) return BuiltinErr("time.parse_duration_ns", err);
      std::size_t ustart = i;
      while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
      std::string unit = s.substr(ustart, i - ustart);
      std::int64_t factor = 0;
      for (const auto& [name, f] : kUnits) {
        if (unit == name) factor = f;
      }
      if (factor == 0)
        return BuiltinErr("time.parse_duration_ns",
                          unit.empty() ? "time: missing unit in duration " + a[0].ToJson()
                                       : "time: unknown unit " + Value::String(unit).ToJson() +
                                             " in duration " + a[0].ToJson());
      total = NumAdd(total, NumMul(n, Value::Int(factor)));
    }
    total = NumFloor(total);
    *out = neg ? NumNeg(total) : total;
    return nullptr;
  });
  add("time.date", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t ns;
    CHECK(TimeArg("time.date", a[0], &ns));
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(FloorDiv(ns, 86400000000000LL), &y, &m, &d);
    *out = Value::Array({Value::Int(y), Value::Int(m), Value::Int(d)});
    return nullptr;
  });
  add("time.clock", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t ns;
    CHECK(TimeArg("time.clock", a[0], &ns));
    std::int64_t secs = FloorDiv(ns, 1000000000LL);
    std::int64_t sod = secs - FloorDiv(secs, 86400) * 86400;
    *out = Value::Array({Value::Int(sod / 3600), Value::Int(sod / 60 % 60), Value::Int(sod % 60)});
    return nullptr;
  });
  add("time.weekday", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t ns;
    CHECK(TimeArg("time.weekday", a[0], &ns));
    static const char* const kDays[] = {"Thursday", "Friday",  "Saturday", "Sunday",
                                        "Monday",   "Tuesday", "Wednesday"};
    std::int64_t days = FloorDiv(ns, 86400000000000LL);
    *out = Value::String(kDays[((days % 7) + 7) % 7]);
    return nullptr;
  });
  add("time.add_date", 4, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantNumber("time.add_date", a, 0));
    for (std::size_t i = 1; i < 4; ++i) CHECK(WantInteger("time.add_date", a, i));
    std::int64_t ns, dy, dm, dd;
    if (!a[0].ToInt64(&ns)) ns = static_cast<std::int64_t>(a[0].AsDouble());
    a[1].ToInt64(&dy);
    a[2].ToInt64(&dm);
    a[3].ToInt64(&dd);
    if (dy > 1000000 || dy < -1000000 || dm > 12000000 || dm < -12000000 || dd > 400000000 ||
        dd < -400000000) {
      return BuiltinErr("time.add_date", "time outside of valid range");
    }
    std::int64_t days = FloorDiv(ns, 86400000000000LL);
    Int128 rest = static_cast<Int128>(ns) - static_cast<Int128>(days) * 86400000000000LL;
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    std::int64_t ym = y * 12 + (m - 1) + dy * 12 + dm;
    std::int64_t ny = FloorDiv(ym, 12);
    auto nm = static_cast<unsigned>(ym - ny * 12 + 1);
    // Go normalises day overflow by carrying into the next month.
    std::int64_t nd = DaysFromCivil(ny, nm, 1) + (d - 1) + dd;
    Int128 total = static_cast<Int128>(nd) * 86400000000000LL + rest;
    if (total < INT64_MIN || total > INT64_MAX) {
      return BuiltinErr("time.add_date", "time outside of valid range");
    }
    *out = Value::Int(static_cast<std::int64_t>(total));
    return nullptr;
  });
  add("time.diff", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t n1, n2;
    CHECK(TimeArg("time.diff", a[0], &n1, false));
    CHECK(TimeArg("time.diff", a[1], &n2, false));
    if (n1 > n2) std::swap(n1, n2);
    auto parts = [](std::int64_t ns, std::int64_t* y, unsigned* mo, unsigned* d,
                    std::int64_t* sod) {
      std::int64_t days = FloorDiv(ns, 86400000000000LL);
      CivilFromDays(days, y, mo, d);
      *sod = FloorDiv(ns - days * 86400000000000LL, 1000000000LL);
    };
    std::int64_t y1, y2, s1, s2;
    unsigned m1, m2, d1, d2;
    parts(n1, &y1, &m1, &d1, &s1);
    parts(n2, &y2, &m2, &d2, &s2);
    std::int64_t year = y2 - y1, month = static_cast<std::int64_t>(m2) - m1,
                 day = static_cast<std::int64_t>(d2) - d1;
    std::int64_t hour = s2 / 3600 - s1 / 3600, min = s2 / 60 % 60 - s1 / 60 % 60,
                 sec = s2 % 60 - s1 % 60;
    if (sec < 0) {
      sec += 60;
      --min;
    }
    if (min < 0) {
      min += 60;
      --hour;
    }
    if (hour < 0) {
      hour += 24;
      --day;
    }
    if (day < 0) {
      // Borrow the days of the earlier date's month.
      std::int64_t dim = DaysFromCivil(m1 == 12 ? y1 + 1 : y1, m1 == 12 ? 1 : m1 + 1, 1) -
                         DaysFromCivil(y1, m1, 1);
      day += dim;
      --month;
    }
    if (month < 0) {
      month += 12;
      --year;
    }
    *out = Value::Array({Value::Int(year), Value::Int(month), Value::Int(day), Value::Int(hour),
                         Value::Int(min), Value::Int(sec)});
    return nullptr;
  });

  // Units.
  add("units.parse", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("units.parse", a, 0));
    return ParseUnits("units.parse", a[0].AsString(), false, out);
  });
  add("units.parse_bytes", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("units.parse_bytes", a, 0));
    return ParseUnits("units.parse_bytes", a[0].AsString(), true, out);
  });
}

#undef CHECK

}  // namespace tester::rego::bi
