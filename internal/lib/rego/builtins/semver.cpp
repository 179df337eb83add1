// Semantic-version built-ins: semver.is_valid, semver.compare.

#include <algorithm>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

// Semantic versions: major.minor.patch[-pre][+build].
struct Semver {
  long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool ParseSemver(const std::string& s, Semver* v) {
  std::string core = s;
  std::string pre;
  std::size_t plus = core.find('+');
  if (plus != std::string::npos) {
    std::string build = core.substr(plus + 1);
    if (build.empty()) return false;
    for (char c : build) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    core = core.substr(0, plus);
  }
  std::size_t dash = core.find('-');
  if (dash != std::string::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return false;
  }
  long long* parts[3] = {&v->major, &v->minor, &v->patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string::npos)) return false;
    std::string p = core.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // A component must fit 64 bits.
    if (p.empty() || (p.size() > 1 && p[0] == '0') || p.size() > 18) return false;
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    *parts[i] = std::stoll(p);
    start = dot + 1;
  }
  if (!pre.empty()) {
    std::size_t st = 0;
    while (true) {
      std::size_t dot = pre.find('.', st);
      std::string id = pre.substr(st, dot == std::string::npos ? std::string::npos : dot - st);
      if (id.empty()) return false;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      }
      v->pre.push_back(id);
      if (dot == std::string::npos) break;
      st = dot + 1;
    }
  }
  return true;
}

int CompareSemver(const Semver& a, const Semver& b) {
  auto cmp = [](long long x, long long y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = std::all_of(x.begin(), x.end(), ::isdigit),
         yn = std::all_of(y.begin(), y.end(), ::isdigit);
    if (xn && yn) {
      // Numeric identifiers of any length: the longer is larger, else the text decides.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return cmp(static_cast<long long>(a.pre.size()), static_cast<long long>(b.pre.size()));
}

errors::Err SemverIsValid(BuiltinContext&, Args a, Value* out) {
  Semver v;
  *out = Value::Bool(a[0].IsString() && ParseSemver(a[0].AsString(), &v));
  return nullptr;
}

errors::Err SemverCompare(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("semver.compare", a, 0));
  REGO_RETURN_IF_ERROR(WantString("semver.compare", a, 1));
  Semver x, y;
  if (!ParseSemver(a[0].AsString(), &x))
    return BuiltinErr("semver.compare",
                      "operand 1: string \"" + a[0].AsString() + "\" is not a valid SemVer");
  if (!ParseSemver(a[1].AsString(), &y))
    return BuiltinErr("semver.compare",
                      "operand 2: string \"" + a[1].AsString() + "\" is not a valid SemVer");
  *out = Value::Int(CompareSemver(x, y));
  return nullptr;
}

}  // namespace

void RegisterSemverFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"semver.is_valid", 1, SemverIsValid},
      {"semver.compare", 2, SemverCompare},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
