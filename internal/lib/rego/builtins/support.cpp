// Operand checks, base64, case mapping and the regular-expression cache of the built-ins.
#include "internal/lib/rego/builtins/support.h"

#include <re2/re2.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <unordered_map>

namespace tester::rego {

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::Set:
      return "set";
    case Kind::Undefined:
      break;
  }
  return "undefined";
}

errors::Err OperandError(std::string_view fn, int pos, std::string_view want, const Value& got) {
  return bi::TypeErr(fn, "operand " + std::to_string(pos) + " must be " + std::string(want) +
                             " but got " + std::string(TypeName(got)));
}

namespace bi {

std::int64_t NowNs(BuiltinContext& c) {
  if (c.nowNs == 0) {
    c.nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  }
  return c.nowNs;
}

errors::Err Want(std::string_view fn, Args a, std::size_t i, Kind k) {
  if (a[i].kind() == k) return nullptr;
  Value proto;
  switch (k) {
    case Kind::Null:
      proto = Value::Null();
      break;
    case Kind::Bool:
      proto = Value::Bool(false);
      break;
    case Kind::Number:
      proto = Value::Int(0);
      break;
    case Kind::String:
      proto = Value::String("");
      break;
    case Kind::Array:
      proto = Value::EmptyArray();
      break;
    case Kind::Object:
      proto = Value::EmptyObject();
      break;
    case Kind::Set:
      proto = Value::EmptySet();
      break;
    case Kind::Undefined:
      break;
  }
  return OperandError(fn, static_cast<int>(i) + 1, TypeName(proto), a[i]);
}

errors::Err WantNumber(std::string_view fn, Args a, std::size_t i) {
  return Want(fn, a, i, Kind::Number);
}

errors::Err WantString(std::string_view fn, Args a, std::size_t i) {
  return Want(fn, a, i, Kind::String);
}

errors::Err WantInteger(std::string_view fn, Args a, std::size_t i) {
  REGO_RETURN_IF_ERROR(WantNumber(fn, a, i));
  if (!a[i].IsInteger()) {
    return TypeErr(fn, "operand " + std::to_string(i + 1) +
                           " must be integer number but got floating-point number");
  }
  return nullptr;
}

std::string B64Encode(const std::string& in, const char* alphabet, bool pad) {
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

bool B64Decode(std::string in, const char* alphabet, bool padOptional, std::string* out) {
  if (padOptional) {
    while (in.size() % 4 != 0) in += '=';
  }
  if (in.size() % 4 != 0) return false;
  out->clear();
  unsigned v = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      ++padding;
      if (i + 1 < in.size() && in[i + 1] != '=') return false;
      continue;
    }
    if (padding) return false;
    const char* p = std::strchr(alphabet, c);
    if (!p || c == 0) return false;
    v = (v << 6) | static_cast<unsigned>(p - alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return padding <= 2;
}

// Base64url with or without padding, as tokens carry it.
bool B64UrlDecode(std::string in, std::string* out) {
  while (!in.empty() && in.back() == '=') in.pop_back();
  out->clear();
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64Url, c);
    if (p == nullptr || c == 0) return false;
    v = (v << 6) | static_cast<unsigned>(p - kB64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return true;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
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

}  // namespace bi

}  // namespace tester::rego
