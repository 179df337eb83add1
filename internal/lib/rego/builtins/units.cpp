// Unit built-ins: units.parse, units.parse_bytes.

#include <algorithm>
#include <cstring>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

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
  // units.parse_bytes says which amount it means.
  const char* noAmount = bytes ? "no byte amount provided" : "no amount provided";
  const char* notNumber =
      bytes ? "could not parse byte amount to a number" : "could not parse amount to a number";
  if (!anyDigit) return BuiltinErr(fn, noAmount);
  if (std::count(mantissa.begin(), mantissa.end(), '.') > 1) return BuiltinErr(fn, notNumber);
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
  if (!n.defined()) return BuiltinErr(fn, notNumber);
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

errors::Err UnitsParse(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("units.parse", a, 0));
  return ParseUnits("units.parse", a[0].AsString(), false, out);
}

errors::Err UnitsParseBytes(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("units.parse_bytes", a, 0));
  return ParseUnits("units.parse_bytes", a[0].AsString(), true, out);
}

}  // namespace

void RegisterUnitsFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"units.parse", 1, UnitsParse},
      {"units.parse_bytes", 1, UnitsParseBytes},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
