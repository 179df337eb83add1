// sprintf: Go-style formatting verbs over Rego values.

#include <cstdio>

#include "internal/lib/rego/builtins/support.h"

// sprintf builds printf formats from the policy's own verbs and flags.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace tester::rego::bi {

namespace {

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

errors::Err SprintfFn(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("sprintf", a, 0));
  REGO_RETURN_IF_ERROR(Want("sprintf", a, 1, Kind::Array));
  std::string s;
  REGO_RETURN_IF_ERROR(Sprintf(a[0].AsString(), a[1].Items(), &s));
  *out = Value::String(std::move(s));
  return nullptr;
}

}  // namespace

void RegisterSprintfFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"sprintf", 2, SprintfFn},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
