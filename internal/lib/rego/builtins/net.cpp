// Network built-ins: net.cidr_*, net.lookup_ip_addr.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/lib/rego/builtins/call_wait.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

struct Net {
  std::array<unsigned char, 16> addr{};
  int bits = 0;  // prefix length
  bool v4 = false;
  int width() const { return v4 ? 32 : 128; }
};

bool ParseIp(const std::string& s, Net* n) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    n->v4 = true;
    std::memset(n->addr.data(), 0, 16);
    std::memcpy(n->addr.data(), buf, 4);
    n->bits = 32;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    n->v4 = false;
    std::memcpy(n->addr.data(), buf, 16);
    n->bits = 128;
    return true;
  }
  return false;
}

// "a.b.c.d/n" or "x::y/n"; with allowIp, a plain address is a host network.
errors::Err ParseCidr(std::string_view fn, const std::string& s, bool allowIp, Net* n) {
  std::size_t slash = s.find('/');
  if (slash == std::string::npos) {
    if (allowIp && ParseIp(s, n)) return nullptr;
    if (s.find(':') != std::string::npos)
      return BuiltinErr(fn, "IPv6 invalid: needs prefix length");
    return BuiltinErr(fn, "invalid CIDR address: " + s);
  }
  if (!ParseIp(s.substr(0, slash), n)) return BuiltinErr(fn, "invalid CIDR address: " + s);
  std::string len = s.substr(slash + 1);
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), ::isdigit)) {
    return BuiltinErr(fn, "invalid CIDR address: " + s);
  }
  n->bits = std::stoi(len);
  if (n->bits > n->width()) return BuiltinErr(fn, "invalid CIDR address: " + s);
  return nullptr;
}

bool Bit(const Net& n, int i) {
  return (n.addr[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1;
}

Net Masked(Net n) {
  for (int i = n.bits; i < n.width(); ++i) {
    n.addr[static_cast<std::size_t>(i / 8)] &= static_cast<unsigned char>(~(1u << (7 - i % 8)));
  }
  return n;
}

bool Contains(const Net& outer, const Net& inner) {
  if (outer.v4 != inner.v4 || inner.bits < outer.bits) return false;
  for (int i = 0; i < outer.bits; ++i) {
    if (Bit(outer, i) != Bit(inner, i)) return false;
  }
  return true;
}

std::string IpText(const Net& n) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(n.v4 ? AF_INET : AF_INET6, n.addr.data(), buf, sizeof buf);
  return buf;
}

std::string CidrText(const Net& n) { return IpText(n) + "/" + std::to_string(n.bits); }

// Entries of a string, array, set or object argument as (key, cidr text).
errors::Err CidrEntries(std::string_view fn, const Value& v, int pos,
                        std::vector<std::pair<Value, std::string>>* out) {
  auto text = [&](const Value& key, const Value& x) -> errors::Err {
    if (x.IsString()) {
      out->emplace_back(key, x.AsString());
      return nullptr;
    }
    if (x.IsArray() && !x.Items().empty() && x.Items()[0].IsString()) {
      out->emplace_back(key, x.Items()[0].AsString());
      return nullptr;
    }
    return BuiltinErr(
        fn, "operand " + std::to_string(pos) + ": element must be string or non-empty array");
  };
  switch (v.kind()) {
    case Kind::String:
      out->emplace_back(v, v.AsString());
      return nullptr;
    case Kind::Array:
      for (std::size_t i = 0; i < v.Items().size(); ++i)
        REGO_RETURN_IF_ERROR(text(Value::Int(static_cast<std::int64_t>(i)), v.Items()[i]));
      return nullptr;
    case Kind::Set:
      for (const Value& x : v.Items()) REGO_RETURN_IF_ERROR(text(x, x));
      return nullptr;
    case Kind::Object:
      for (const auto& [k, x] : v.Members()) REGO_RETURN_IF_ERROR(text(k, x));
      return nullptr;
    default:
      return OperandError(fn, pos, "one of {string, array, set, object}", v);
  }
}

// Abandons the lookup when the evaluation's call ends; the call's error then ends the
// evaluation.
errors::Err NetLookupIpAddr(BuiltinContext& c, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString(names::kNetLookupIpAddr, a, 0));
  const std::string& host = a[0].AsString();
  HostAddresses found;
  if (errors::Err e = LookupWithinCall(c.call, host, SystemResolve, &found)) {
    if (c.call != nullptr && c.call->Done()) return e;
    return BuiltinErr(names::kNetLookupIpAddr, "lookup " + host + ": " + e.Text());
  }
  if (!found.error.empty()) {
    return BuiltinErr(names::kNetLookupIpAddr, "lookup " + host + ": " + found.error);
  }
  ValueList ips;
  for (std::string& addr : found.addrs) ips.push_back(Value::String(std::move(addr)));
  *out = Value::Set(std::move(ips));
  return nullptr;
}

errors::Err NetCidrContains(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("net.cidr_contains", a, 0));
  REGO_RETURN_IF_ERROR(WantString("net.cidr_contains", a, 1));
  Net outer, inner;
  REGO_RETURN_IF_ERROR(ParseCidr("net.cidr_contains", a[0].AsString(), false, &outer));
  REGO_RETURN_IF_ERROR(ParseCidr("net.cidr_contains", a[1].AsString(), true, &inner));
  *out = Value::Bool(Contains(outer, inner));
  return nullptr;
}

errors::Err NetCidrIntersects(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("net.cidr_intersects", a, 0));
  REGO_RETURN_IF_ERROR(WantString("net.cidr_intersects", a, 1));
  Net x, y;
  REGO_RETURN_IF_ERROR(ParseCidr("net.cidr_intersects", a[0].AsString(), false, &x));
  REGO_RETURN_IF_ERROR(ParseCidr("net.cidr_intersects", a[1].AsString(), false, &y));
  *out = Value::Bool(Contains(x, y) || Contains(y, x));
  return nullptr;
}

errors::Err NetCidrIsValid(BuiltinContext&, Args a, Value* out) {
  Net n;
  *out =
      Value::Bool(a[0].IsString() && !ParseCidr("net.cidr_is_valid", a[0].AsString(), false, &n));
  return nullptr;
}

errors::Err NetCidrExpand(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("net.cidr_expand", a, 0));
  Net n;
  REGO_RETURN_IF_ERROR(ParseCidr("net.cidr_expand", a[0].AsString(), false, &n));
  int hostBits = n.width() - n.bits;
  if (hostBits > 20) return BuiltinErr("net.cidr_expand", "network too large to expand");
  Net cur = Masked(n);
  ValueList ips;
  for (std::uint64_t i = 0; i < (1ull << hostBits); ++i) {
    Net ip = cur;
    std::uint64_t v = i;
    for (int bit = n.width() - 1; bit >= n.bits && v; --bit, v >>= 1) {
      if (v & 1)
        ip.addr[static_cast<std::size_t>(bit / 8)] |=
            static_cast<unsigned char>(1u << (7 - bit % 8));
    }
    ips.push_back(Value::String(IpText(ip)));
  }
  *out = Value::Set(std::move(ips));
  return nullptr;
}

errors::Err NetCidrContainsMatches(BuiltinContext&, Args a, Value* out) {
  std::vector<std::pair<Value, std::string>> xs, ys;
  REGO_RETURN_IF_ERROR(CidrEntries("net.cidr_contains_matches", a[0], 1, &xs));
  REGO_RETURN_IF_ERROR(CidrEntries("net.cidr_contains_matches", a[1], 2, &ys));
  ValueList pairs;
  for (const auto& [kx, cx] : xs) {
    Net outer;
    REGO_RETURN_IF_ERROR(ParseCidr("net.cidr_contains_matches", cx, false, &outer));
    for (const auto& [ky, cy] : ys) {
      Net inner;
      REGO_RETURN_IF_ERROR(ParseCidr("net.cidr_contains_matches", cy, true, &inner));
      if (Contains(outer, inner)) pairs.push_back(Value::Array({kx, ky}));
    }
  }
  *out = Value::Set(std::move(pairs));
  return nullptr;
}

errors::Err NetCidrMerge(BuiltinContext&, Args a, Value* out) {
  if (!a[0].IsArray() && !a[0].IsSet())
    return OperandError("net.cidr_merge", 1, "one of {array, set}", a[0]);
  std::vector<Net> nets;
  for (const Value& v : a[0].Items()) {
    if (!v.IsString()) return OperandError("net.cidr_merge", 1, "array or set of strings", v);
    Net n;
    const std::string& s = v.AsString();
    if (s.find('/') == std::string::npos && s.find(':') == std::string::npos && ParseIp(s, &n)) {
      // A bare IPv4 address takes its class's default mask.
      unsigned char first = n.addr[0];
      n.bits = first < 128 ? 8 : (first < 192 ? 16 : 24);
      nets.push_back(Masked(n));
      continue;
    }
    REGO_RETURN_IF_ERROR(ParseCidr("net.cidr_merge", s, false, &n));
    nets.push_back(Masked(n));
  }
  // Drop networks inside others, then join sibling halves until nothing changes.
  bool changed = true;
  while (changed) {
    changed = false;
    std::sort(nets.begin(), nets.end(), [](const Net& x, const Net& y) {
      if (x.v4 != y.v4) return x.v4;
      if (x.addr != y.addr) return x.addr < y.addr;
      return x.bits < y.bits;
    });
    std::vector<Net> kept;
    for (const Net& n : nets) {
      bool inside = false;
      for (const Net& k : kept) inside = inside || Contains(k, n);
      if (!inside) kept.push_back(n);
    }
    nets = kept;
    for (std::size_t i = 0; i + 1 < nets.size() && !changed; ++i) {
      const Net& x = nets[i];
      const Net& y = nets[i + 1];
      if (x.v4 != y.v4 || x.bits != y.bits || x.bits == 0) continue;
      Net parent = x;
      parent.bits = x.bits - 1;
      parent = Masked(parent);
      Net py = y;
      py.bits = y.bits - 1;
      py = Masked(py);
      if (parent.addr == py.addr && parent.addr == x.addr) {
        nets[i] = parent;
        nets.erase(nets.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        changed = true;
      }
    }
  }
  ValueList texts;
  for (const Net& n : nets) texts.push_back(Value::String(CidrText(n)));
  *out = Value::Set(std::move(texts));
  return nullptr;
}

}  // namespace

void RegisterNetFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"net.cidr_contains", 2, NetCidrContains},
      {"net.cidr_intersects", 2, NetCidrIntersects},
      {"net.cidr_is_valid", 1, NetCidrIsValid},
      {"net.cidr_expand", 1, NetCidrExpand},
      {"net.cidr_contains_matches", 2, NetCidrContainsMatches},
      {"net.cidr_merge", 1, NetCidrMerge},
  };
  AppendDeterministic(out, functions);
  // Not deterministic: asks the DNS.
  const Builtin others[] = {
      {names::kNetLookupIpAddr, 1, NetLookupIpAddr},
  };
  Append(out, others);
}

}  // namespace tester::rego::bi
