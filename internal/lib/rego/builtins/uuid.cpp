// UUID built-ins: uuid.rfc4122, uuid.parse.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

bool ParseUuid(std::string s, std::array<unsigned char, 16>* out) {
  if (s.size() == 45) {
    std::string prefix = s.substr(0, 9);
    for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return false;
    s = s.substr(9);
  } else if (s.size() == 38) {
    if (!((s.front() == '{' && s.back() == '}') || (s.front() == '(' && s.back() == ')')))
      return false;
    s = s.substr(1, 36);
  }
  std::string hex;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return false;
      if (!dash) hex += s[i];
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return false;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = std::isxdigit(static_cast<unsigned char>(hex[2 * i]))
                 ? std::stoi(hex.substr(2 * i, 1), nullptr, 16)
                 : -1;
    int lo = std::isxdigit(static_cast<unsigned char>(hex[2 * i + 1]))
                 ? std::stoi(hex.substr(2 * i + 1, 1), nullptr, 16)
                 : -1;
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

errors::Err UuidRfc4122(BuiltinContext& c, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("uuid.rfc4122", a, 0));
  for (const auto& [k, v] : c.uuids) {
    if (k == a[0].AsString()) {
      *out = v;
      return nullptr;
    }
  }
  unsigned char u[16];
  if (RAND_bytes(u, sizeof u) != 1) return BuiltinErr("uuid.rfc4122", "no randomness available");
  u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);
  char buf[40];
  std::snprintf(buf, sizeof buf,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
                u[15]);
  *out = Value::String(buf);
  c.uuids.emplace_back(a[0].AsString(), *out);
  return nullptr;
}

errors::Err UuidParse(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("uuid.parse", a, 0));
  std::array<unsigned char, 16> u{};
  if (!ParseUuid(a[0].AsString(), &u)) return nullptr;  // not a UUID: undefined
  int version = u[6] >> 4;
  std::string variant = (u[8] & 0xc0) == 0x80   ? "RFC4122"
                        : (u[8] & 0xe0) == 0xc0 ? "Microsoft"
                        : (u[8] & 0x80) == 0    ? "Reserved"
                                                : "Future";
  MemberList m;
  m.emplace_back(Value::String("version"), Value::Int(version));
  m.emplace_back(Value::String("variant"), Value::String(variant));
  if (version == 1 || version == 2) {
    auto be = [&](int from, int n) {
      std::uint64_t v = 0;
      for (int i = 0; i < n; ++i) v = (v << 8) | u[static_cast<std::size_t>(from + i)];
      return v;
    };
    std::uint64_t t = be(0, 4) | (be(4, 2) << 32) | ((be(6, 2) & 0xfff) << 48);
    auto ns = (static_cast<std::int64_t>(t) - 0x01B21DD213814000LL) * 100;
    m.emplace_back(Value::String("time"), Value::Int(ns));
    m.emplace_back(Value::String("clocksequence"),
                   Value::Int(static_cast<std::int64_t>(((u[8] & 0x3f) << 8) | u[9])));
    char node[18];
    std::snprintf(node, sizeof node, "%02x-%02x-%02x-%02x-%02x-%02x", u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    m.emplace_back(Value::String("nodeid"), Value::String(node));
    m.emplace_back(Value::String("macvariables"),
                   Value::String(std::string(u[10] & 2 ? "local" : "global") + ":" +
                                 (u[10] & 1 ? "multicast" : "unicast")));
    if (version == 2) {
      static const char* const kDomains[] = {"Person", "Group", "Org"};
      m.emplace_back(Value::String("domain"),
                     Value::String(u[9] < 3 ? kDomains[u[9]] : "Domain" + std::to_string(u[9])));
      m.emplace_back(Value::String("id"), Value::Int(static_cast<std::int64_t>(be(0, 4))));
    }
  }
  *out = Value::Object(std::move(m));
  return nullptr;
}

}  // namespace

void RegisterUuidFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"uuid.parse", 1, UuidParse},
  };
  AppendDeterministic(out, functions);
  // Not deterministic: random.
  const Builtin others[] = {
      {"uuid.rfc4122", 1, UuidRfc4122},
  };
  Append(out, others);
}

}  // namespace tester::rego::bi
