// URI built-ins: uri.parse, uri.is_valid.

#include <cstring>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

// URLs, parsed as Go's net/url does.
struct Url {
  std::string scheme, hostname, port, path, rawPath, rawQuery, fragment;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX; in a host, escapes of ASCII characters are refused.
bool Unescape(const std::string& s, bool host, std::string* out, std::string* err) {
  out->clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    std::string esc = s.substr(i, 3);
    if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0 ||
        (host && HexDigit(s[i + 1]) < 8 && esc != "%25")) {
      *err = "invalid URL escape " + Value::String(esc).ToJson();
      return false;
    }
    *out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
    i += 2;
  }
  return true;
}

std::string EscapePath(const std::string& p) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (std::isalnum(c) || std::strchr("-_.~!$&'()*+,;=:@/", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool ParseUrl(const std::string& in, Url* u, std::string* err) {
  std::string rest = in;
  if (std::size_t hash = rest.find('#'); hash != std::string::npos) {
    if (!Unescape(rest.substr(hash + 1), false, &u->fragment, err)) return false;
    rest = rest.substr(0, hash);
  }
  // The scheme: letters first, then letters, digits, + - . up to ':'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      continue;
    if (c == ':' && i > 0) {
      for (std::size_t k = 0; k < i; ++k)
        u->scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k])));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (std::size_t q = rest.find('?'); q != std::string::npos) {
    u->rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!u->scheme.empty() && !rest.empty() && rest[0] != '/') return true;  // opaque, as mailto:
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      for (unsigned char c : authority.substr(0, at)) {
        if (!(std::isalnum(c) || std::strchr("-._:~!$&'()*+,;=%@", c))) {
          *err = "net/url: invalid userinfo";
          return false;
        }
      }
      authority = authority.substr(at + 1);
    }
    std::string host = authority, port;
    if (!host.empty() && host[0] == '[') {
      std::size_t close = host.find(']');
      if (close == std::string::npos) {
        *err = "missing ']' in host";
        return false;
      }
      std::string after = host.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          *err = "invalid port " + Value::String(after).ToJson() + " after host";
          return false;
        }
        port = after.substr(1);
      }
      host = host.substr(1, close - 1);
      if (!after.empty() && port.empty()) port = "";
    } else if (std::size_t colon = host.rfind(':'); colon != std::string::npos) {
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          *err = "invalid port " + Value::String(":" + port).ToJson() + " after host";
          return false;
        }
      }
    }
    if (!Unescape(host, true, &u->hostname, err)) return false;
    u->port = port;
  }
  if (!Unescape(rest, false, &u->path, err)) return false;
  // The raw path is kept only where decoding would change its meaning.
  bool meaningful = false;
  for (std::size_t i = 0; i + 2 < rest.size(); ++i) {
    if (rest[i] == '%') {
      int c = HexDigit(rest[i + 1]) * 16 + HexDigit(rest[i + 2]);
      meaningful = meaningful || c == '/' || c == '?' || c == '#' || c == '%';
    }
  }
  u->rawPath = meaningful ? rest : EscapePath(u->path);
  return true;
}

errors::Err UriParse(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("uri.parse", a, 0));
  Url u;
  std::string err;
  if (!ParseUrl(a[0].AsString(), &u, &err)) {
    return BuiltinErr("uri.parse", "parse " + a[0].ToJson() + ": " + err);
  }
  MemberList m;
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) m.emplace_back(Value::String(k), Value::String(v));
  };
  put("scheme", u.scheme);
  put("hostname", u.hostname);
  put("port", u.port);
  put("path", u.path);
  if (!u.path.empty()) put("raw_path", u.rawPath);
  put("raw_query", u.rawQuery);
  put("fragment", u.fragment);
  *out = Value::Object(std::move(m));
  return nullptr;
}

errors::Err UriIsValid(BuiltinContext&, Args a, Value* out) {
  Url u;
  std::string err;
  *out = Value::Bool(a[0].IsString() && !a[0].AsString().empty() &&
                     ParseUrl(a[0].AsString(), &u, &err));
  return nullptr;
}

}  // namespace

void RegisterUriFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"uri.parse", 1, UriParse},
      {"uri.is_valid", 1, UriIsValid},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
