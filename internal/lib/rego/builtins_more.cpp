// Network (CIDR), graph, hashing and token built-ins, and a few small ones.
#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "internal/lib/rego/builtins_internal.h"

namespace tester::rego::bi {

namespace {

// Serves Rego built-ins, which RegisterMore appends to the caller's list as a name, an arity and a
// lambda. The usual lambda checks its operand kinds, parses text into a small struct such as Net,
// Token or Url, computes on that struct and writes a Value through out. A null error means
// success; a null error with out left untouched, as uuid.parse does for bad text, means undefined.
// The helpers hold no mutable state: values that must repeat for equal arguments live in the
// BuiltinContext. CHECK returns the first non-null error from the enclosing function, so it fits
// only functions and lambdas that return errors::Err.
#define CHECK(expr)                  \
  do {                               \
    if (auto e_ = (expr)) return e_; \
  } while (0)

// --- addresses ---------------------------------------------------------------
struct Net {
  // Network byte order. An IPv4 address fills the first four bytes and leaves the other twelve
  // zero, so whole arrays can be compared and sorted.
  std::array<unsigned char, 16> addr{};
  // Counted from the top bit of addr[0]. A plain address has the full width, 32 or 128, and so
  // acts as a network of one host.
  int bits = 0;  // prefix length
  bool v4 = false;
  int width() const { return v4 ? 32 : 128; }
};

// Tries IPv4 first, then IPv6, and sets bits to the full width; ParseCidr overwrites that when a
// prefix length follows. On failure n is left as it was.
bool ParseIp(const std::string& s, Net* n) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    n->v4 = true;
    // Clears what an earlier use of n may have left in the last twelve bytes, which the sort and
    // equality tests in net.cidr_merge would otherwise see.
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
  // The address keeps bits below the prefix, so a caller that needs the network address must call
  // Masked. After an error n may already hold the parsed address and should not be used.
  std::size_t slash = s.find('/');
  if (slash == std::string::npos) {
    if (allowIp && ParseIp(s, n)) return nullptr;
    // Reached for text without a slash that was not accepted as a plain address; a colon marks it
    // as meant for IPv6 and selects the more precise message.
    if (s.find(':') != std::string::npos)
      return BuiltinErr(fn, "IPv6 invalid: needs prefix length");
    return BuiltinErr(fn, "invalid CIDR address: " + s);
  }
  if (!ParseIp(s.substr(0, slash), n)) return BuiltinErr(fn, "invalid CIDR address: " + s);
  std::string len = s.substr(slash + 1);
  // At most three characters, all digits, keeps std::stoi from throwing on junk or overflow. A
  // value such as 999 passes here and is refused by the width check below.
  if (len.empty() || len.size() > 3 || !std::all_of(len.begin(), len.end(), ::isdigit)) {
    return BuiltinErr(fn, "invalid CIDR address: " + s);
  }
  n->bits = std::stoi(len);
  // The limit depends on the family found by ParseIp: /64 is accepted for IPv6 but refused for
  // IPv4, where the width is 32.
  if (n->bits > n->width()) return BuiltinErr(fn, "invalid CIDR address: " + s);
  return nullptr;
}

// Bit 0 is the most significant bit of the first byte. For i = 10 the byte is 10 / 8 = 1 and the
// shift is 7 - 2 = 5.
bool Bit(const Net& n, int i) {
  return (n.addr[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1;
}

// Takes its argument by value and clears each bit from the prefix length up to the width. With a
// /30 and a last byte of 5, bits 30 and 31 are cleared and the byte becomes 4.
Net Masked(Net n) {
  for (int i = n.bits; i < n.width(); ++i) {
    n.addr[static_cast<std::size_t>(i / 8)] &= static_cast<unsigned char>(~(1u << (7 - i % 8)));
  }
  return n;
}

// Networks of different families never match, and a shorter prefix covers more than a longer one,
// so it cannot lie inside it. Only the first outer.bits bits are compared, so neither side has to
// be masked first. A /0 contains every network of its own family because the loop does not run.
bool Contains(const Net& outer, const Net& inner) {
  if (outer.v4 != inner.v4 || inner.bits < outer.bits) return false;
  for (int i = 0; i < outer.bits; ++i) {
    if (Bit(outer, i) != Bit(inner, i)) return false;
  }
  return true;
}

// INET6_ADDRSTRLEN has room for the longest text of either family, terminator included. For IPv4
// inet_ntop reads just the first four bytes of addr.
std::string IpText(const Net& n) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(n.v4 ? AF_INET : AF_INET6, n.addr.data(), buf, sizeof buf);
  return buf;
}
std::string CidrText(const Net& n) { return IpText(n) + "/" + std::to_string(n.bits); }

// Entries of a string, array, set or object argument as (key, cidr text).
errors::Err CidrEntries(std::string_view fn, const Value& v, int pos,
                        std::vector<std::pair<Value, std::string>>* out) {
  // Accepts a string, or an array whose first element is the CIDR text; further elements of that
  // array are ignored here. The key is what net.cidr_contains_matches later reports, not the text
  // itself.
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
    // A lone string is its own key, so a match names the string instead of an index.
    case Kind::String:
      out->emplace_back(v, v.AsString());
      return nullptr;
    case Kind::Array:
      // Array entries are keyed by their 0-based index, so a match on the third element is
      // reported as 2.
      for (std::size_t i = 0; i < v.Items().size(); ++i)
        CHECK(text(Value::Int(static_cast<std::int64_t>(i)), v.Items()[i]));
      return nullptr;
    case Kind::Set:
      // Set members have no index, so the whole member is the key, even where it is an array and
      // only its first element is the CIDR text.
      for (const Value& x : v.Items()) CHECK(text(x, x));
      return nullptr;
    case Kind::Object:
      for (const auto& [k, x] : v.Members()) CHECK(text(k, x));
      return nullptr;
    default:
      return OperandError(fn, pos, "one of {string, array, set, object}", v);
  }
}

// --- hashing -------------------------------------------------------------------
std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Returns the digest as raw bytes, which may include zero bytes; Hex turns it into text. The
// string is built with the length reported by OpenSSL, not by looking for a terminator.
std::string HashRaw(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The key comes before the data here, while the crypto.hmac built-ins take the data first. The raw
// result can be used directly as the next key, which AwsSign relies on.
std::string HmacRaw(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Filled by DecodeToken only once all sections have decoded and both JSON parts have parsed.
// signingInput is the still encoded "header.payload" text, because the MAC covers those exact
// characters and not the decoded JSON.
struct Token {
  Value header, payload;
  std::string signature;  // raw bytes
  std::string signingInput;
};

// The position of the first byte that is not base64url, or npos.
std::size_t BadB64Byte(const std::string& in) {
  // The padding character '=' is not in this alphabet, so a padded section is reported as bad at
  // the position of its first '='.
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (alphabet.find(in[i]) == std::string::npos) return i;
  }
  return std::string::npos;
}

// Splits at the dots, decodes the three sections, then parses header and payload as JSON. When the
// header marks a nested token it calls itself on the payload, so t ends up describing the
// innermost token. t is written only at the end, so an error leaves it as it was.
errors::Err DecodeToken(std::string_view fn, const std::string& jwt, Token* t) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = jwt.find('.', start);
    // Empty sections are kept: "a..b" gives three parts with an empty middle one, and text without
    // a dot gives one part. The count check below depends on this.
    parts.push_back(jwt.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // Five sections is the compact form of an encrypted token, so it gets its own message before the
  // general count check.
  if (parts.size() == 5) return BuiltinErr(fn, "JWT is a JWE object, which is not supported");
  if (parts.size() != 3) {
    return BuiltinErr(fn,
                      "encoded JWT must have 3 sections, found " + std::to_string(parts.size()));
  }
  const char* names[] = {"header", "payload", "signature"};
  std::string decoded[3];
  for (int i = 0; i < 3; ++i) {
    // The scan supplies the byte position for the message. Text can pass it and still fail to
    // decode, for instance because of its length, and position 0 is reported then.
    std::size_t bad = BadB64Byte(parts[static_cast<std::size_t>(i)]);
    if (bad != std::string::npos ||
        !B64UrlDecode(parts[static_cast<std::size_t>(i)], &decoded[i])) {
      return BuiltinErr(fn, std::string("JWT ") + names[i] +
                                " had invalid encoding: illegal base64 data at input byte " +
                                std::to_string(bad == std::string::npos ? 0 : bad));
    }
  }
  auto hv = ParseJson(decoded[0]);
  if (hv.err || !hv.value.IsObject()) return BuiltinErr(fn, "JWT header is not a JSON object");
  // A second sign of encryption: a three-section token whose header has an "enc" member is refused
  // with the same message as the five-section form.
  if (hv.value.Find("enc")) return BuiltinErr(fn, "JWT is a JWE object, which is not supported");
  const Value* cty = hv.value.Find("cty");
  if (cty && cty->IsString() && (cty->AsString() == "JWT" || cty->AsString() == "jwt")) {
    // A nested token: the payload is itself a token (maybe as a JSON string).
    std::string inner = decoded[1];
    // A payload such as "\"x.y.z\"" is a JSON string, so its quotes and escapes are removed first.
    // A bare x.y.z does not parse as a JSON string and is used as it stands.
    auto asJson = ParseJson(inner);
    if (!asJson.err && asJson.value.IsString()) inner = asJson.value.AsString();
    return DecodeToken(fn, inner, t);
  }
  // The payload may be any JSON value; unlike the header, it does not have to be an object.
  auto pv = ParseJson(decoded[1]);
  if (pv.err) return BuiltinErr(fn, "JWT payload is not JSON");
  t->header = hv.value;
  t->payload = pv.value;
  t->signature = decoded[2];
  t->signingInput = parts[0] + "." + parts[1];
  return nullptr;
}

// Operand 0 is the token and operand 1 the shared key. A malformed token is an error, while a
// well-formed token with a different MAC yields false. The digest comes from the caller, one per
// io.jwt.verify_hs built-in.
errors::Err VerifyHmac(std::string_view fn, Args a, const EVP_MD* md, Value* out) {
  CHECK(WantString(fn, a, 0));
  CHECK(WantString(fn, a, 1));
  Token t;
  CHECK(DecodeToken(fn, a[0].AsString(), &t));
  std::string mac = HmacRaw(md, a[1].AsString(), t.signingInput);
  *out = Value::Bool(mac.size() == t.signature.size() &&
                     CRYPTO_memcmp(mac.data(), t.signature.data(), mac.size()) == 0);
  return nullptr;
}

// --- graphs ------------------------------------------------------------------------
ValueList Neighbours(const Value& graph, const Value& node) {
  const Value* edges = graph.Find(node);
  if (!edges) return {};
  if (edges->IsArray() || edges->IsSet()) return edges->Items();
  return {};
}

// --- URLs, parsed as Go's net/url does ------------------------------------------------
struct Url {
  // Components are empty when absent, and uri.parse leaves empty ones out of its result. hostname
  // has no brackets and port has no colon; path and fragment are decoded, while rawQuery stays as
  // written.
  std::string scheme, hostname, port, path, rawPath, rawQuery, fragment;
};

// Returns -1 for anything that is not a hex digit, so callers can test validity and get the value
// from the same function.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX; in a host, escapes of ASCII characters are refused.
bool Unescape(const std::string& s, bool host, std::string* out, std::string* err) {
  // On failure out holds the part decoded so far and err the message, quoting up to three
  // characters from the percent sign on.
  out->clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    // A first hex digit below 8 means a byte below 0x80, that is, ASCII. In a host "%41" is
    // therefore refused and "%C3" accepted; "%25" is the single ASCII exception.
    std::string esc = s.substr(i, 3);
    if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0 ||
        (host && HexDigit(s[i + 1]) < 8 && esc != "%25")) {
      *err = "invalid URL escape " + Value::String(esc).ToJson();
      return false;
    }
    *out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
    // Skips the two digits just used; the loop's own increment passes the percent sign. "%2F"
    // gives 2 * 16 + 15 = 47, the slash.
    i += 2;
  }
  return true;
}

// Works on bytes, so a two-byte UTF-8 character becomes two escapes. A space, 0x20, is written as
// "%20"; a slash is kept because it separates segments.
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

// Peels the text from the outside in: fragment, scheme, query, authority, then path. The order
// matters, because a delimiter found later must not come from a part that should already be gone.
// On failure u may be partly filled.
bool ParseUrl(const std::string& in, Url* u, std::string* err) {
  std::string rest = in;
  // The fragment goes first, so a '?' or ':' after the '#' is not taken as a delimiter: "x#y?z"
  // has the fragment "y?z" and no query.
  if (std::size_t hash = rest.find('#'); hash != std::string::npos) {
    if (!Unescape(rest.substr(hash + 1), false, &u->fragment, err)) return false;
    rest = rest.substr(0, hash);
  }
  // The scheme: letters first, then letters, digits, + - . up to ':'.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    // A digit or sign counts only after the first character, so "1a:b" has no scheme and is read
    // as a path.
    if (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      continue;
    if (c == ':' && i > 0) {
      // The scheme is stored in lower case, so "HTTP" and "http" give the same result.
      for (std::size_t k = 0; k < i; ++k)
        u->scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(rest[k])));
      rest = rest.substr(i + 1);
    }
    // The first character that cannot belong to a scheme ends the search, so in "a/b:c" the colon
    // stays part of the path.
    break;
  }
  // Cut off before the authority is read, so that a '/' or '@' inside the query is not mistaken
  // for the end of the host or of the user info.
  if (std::size_t q = rest.find('?'); q != std::string::npos) {
    u->rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!u->scheme.empty() && !rest.empty() && rest[0] != '/') return true;  // opaque, as mailto:
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    std::size_t slash = rest.find('/');
    // Without a slash the whole remainder is the authority and the path is empty; substr accepts
    // npos as "to the end".
    std::string authority = rest.substr(0, slash);
    rest = slash == std::string::npos ? "" : rest.substr(slash);
    // The last '@' separates user info from host, so an earlier '@' belongs to the user info,
    // where the character check allows it. The user info is checked and then dropped, as Url has
    // no field for it.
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
    // An IPv6 literal contains colons itself, so the port is looked for only after the closing
    // bracket. The brackets do not become part of hostname.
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
      // A trailing colon with no digits is accepted: "h:" gives host "h" and an empty port, which
      // uri.parse then omits.
      port = host.substr(colon + 1);
      host = host.substr(0, colon);
      for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
          *err = "invalid port " + Value::String(":" + port).ToJson() + " after host";
          return false;
        }
      }
    }
    // Decoded only after the port has been split off, so an escaped byte cannot act as a
    // delimiter.
    if (!Unescape(host, true, &u->hostname, err)) return false;
    u->port = port;
  }
  if (!Unescape(rest, false, &u->path, err)) return false;
  // The raw path is kept only where decoding would change its meaning.
  bool meaningful = false;
  // Unescape has already accepted rest, so each '%' here is followed by two hex digits. "/a%2Fb"
  // is kept raw, since its decoded form "/a/b" would have another segment; "/%41" is not, and its
  // raw path becomes "/A".
  for (std::size_t i = 0; i + 2 < rest.size(); ++i) {
    if (rest[i] == '%') {
      int c = HexDigit(rest[i + 1]) * 16 + HexDigit(rest[i + 2]);
      meaningful = meaningful || c == '/' || c == '?' || c == '#' || c == '%';
    }
  }
  u->rawPath = meaningful ? rest : EscapePath(u->path);
  return true;
}

// --- UUIDs ----------------------------------------------------------------------------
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
      // The comparison works both ways: a dash is required at these four positions and refused
      // elsewhere, so exactly 32 characters reach hex.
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
    // The digit test comes before std::stoi, which would throw on a character that is not hex.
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

// --- AWS Signature Version 4 -----------------------------------------------------------
std::string Sha256Hex(const std::string& data) {
  std::string h = HashRaw(EVP_sha256(), data);
  return Hex(reinterpret_cast<const unsigned char*>(h.data()), h.size());
}

// Missing (or, with wrongType, not string) members among names, as {"a", "b"}.
std::string MissingKeys(const Value& obj, std::initializer_list<const char*> names,
                        bool wrongType) {
  // One pass looks for absent members, the other for present members that are not strings; absent
  // ones do not count in the second. An empty result means nothing is wrong, and callers test just
  // that.
  std::vector<std::string> bad;
  for (const char* n : names) {
    const Value* v = obj.Find(n);
    if (wrongType ? (v && !v->IsString()) : !v) bad.emplace_back(n);
  }
  // Sorted so that the message does not depend on the order in which a caller lists the names.
  std::sort(bad.begin(), bad.end());
  std::string out;
  for (const std::string& n : bad) out += (out.empty() ? "" : ", ") + Value::String(n).ToJson();
  return out.empty() ? "" : "{" + out + "}";
}

// Builds the canonical request, hashes it into the string to sign, derives a key and returns a
// copy of the request with the signed headers. Any change in a separator, in the header order or
// in a header value changes the signature, so the text built here must match byte for byte what
// the receiver rebuilds.
errors::Err AwsSign(Args a, Value* out) {
  const char* fn = "providers.aws.sign_req";
  CHECK(Want(fn, a, 0, Kind::Object));
  CHECK(Want(fn, a, 1, Kind::Object));
  const Value& req = a[0];
  const Value& cfg = a[1];
  // Presence is checked before type, for the request and then for the config. After these four
  // checks the later Find(...)->AsString() calls on the required names can go without a null test.
  if (std::string m = MissingKeys(req, {"method", "url"}, false); !m.empty()) {
    return TypeErr(fn, "operand 1 missing required request parameters(s): " + m);
  }
  if (std::string m = MissingKeys(req, {"method", "url"}, true); !m.empty()) {
    return TypeErr(fn, "operand 1 invalid values for required request parameters(s): " + m);
  }
  auto awsKeys = {"aws_access_key", "aws_secret_access_key", "aws_service", "aws_region"};
  if (std::string m = MissingKeys(cfg, awsKeys, false); !m.empty()) {
    return TypeErr(fn, "operand 2 missing required AWS config parameters(s): " + m);
  }
  if (std::string m = MissingKeys(cfg, awsKeys, true); !m.empty()) {
    return TypeErr(fn, "operand 2 invalid values for required AWS config parameters(s): " + m);
  }
  const Value* token = cfg.Find("aws_session_token");
  if (token && !token->IsString())
    return TypeErr(fn, "operand 2 invalid value for 'aws_session_token' in AWS config");
  bool unsignedPayload = false;
  if (const Value* d = cfg.Find("disable_payload_signing")) {
    if (!d->IsBool())
      return TypeErr(fn, "operand 2 invalid value for 'disable_payload_signing' in AWS config");
    unsignedPayload = d->AsBool();
  }
  std::int64_t ns;
  // ToInt64 fills ns only on success, so the order of the tests keeps ns from being read before it
  // is set. A negative time is refused.
  if (!a[2].IsNumber() || !a[2].ToInt64(&ns) || ns < 0) {
    return TypeErr(fn, "operand 3 could not convert time_ns value into a unix timestamp");
  }
  std::string body;
  // A string raw_body wins and is hashed exactly as given. Otherwise body, if there is one, is
  // hashed as its JSON text; with neither, the hash is that of no data.
  if (const Value* raw = req.Find("raw_body"); raw && raw->IsString()) {
    body = raw->AsString();
  } else if (const Value* bv = req.Find("body")) {
    body = bv->ToJson();
  }
  // The time as 20151228T140825Z.
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  // UTC, as the trailing Z in the timestamp promises; local time would give a wrong date near
  // midnight. Both texts come from the same tm, so the day in the scope agrees with the full
  // timestamp.
  gmtime_r(&secs, &tm);
  char amzDate[20], day[10];
  std::strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  const std::string& url = req.Find("url")->AsString();
  // Without "://" the host is taken to start at the beginning of the text.
  std::size_t hostStart = url.find("://");
  hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
  // A '?' also ends the host, so a URL with a query but no path gives an empty path instead of a
  // host that contains the query.
  std::size_t pathStart = url.find_first_of("/?", hostStart);
  std::string host = url.substr(
      hostStart, pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  std::string path, query;  // an absent path stays empty in the canonical request
  if (pathStart != std::string::npos) {
    std::string rest = url.substr(pathStart);
    std::size_t q = rest.find('?');
    if (q != std::string::npos) {
      query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    path = rest;
  }
  std::string payloadHash = unsignedPayload ? "UNSIGNED-PAYLOAD" : Sha256Hex(body);
  MemberList headers;
  if (const Value* h = req.Find("headers"); h && h->IsObject()) headers = h->Members();
  // Replaces the first header whose name matches exactly, else appends one. The comparison is
  // case-sensitive, so "Host" and "host" are different entries at this point.
  auto setHeader = [&](const std::string& k, const std::string& v) {
    for (auto& m : headers) {
      if (m.first.IsString() && m.first.AsString() == k) {
        m.second = Value::String(v);
        return;
      }
    }
    headers.emplace_back(Value::String(k), Value::String(v));
  };
  setHeader("host", host);
  setHeader("x-amz-content-sha256", payloadHash);
  setHeader("x-amz-date", amzDate);
  if (token) setHeader("x-amz-security-token", token->AsString());
  // Canonical request.
  // The canonical headers take the request's own values where it has them (as the
  // reference signer does), the added ones otherwise.
  MemberList signing = headers;
  if (const Value* h = req.Find("headers"); h && h->IsObject()) {
    for (auto& m : signing) {
      if (const Value* own = h->Find(m.first)) m.second = *own;
    }
  }
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [k, v] : signing) {
    std::string name = k.IsString() ? k.AsString() : k.ToString();
    // Names are lower-cased before sorting, because both the sort order and the signed header list
    // are defined on the lower-case form.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string val = v.IsString() ? v.AsString() : v.ToJson();
    // Trims spaces and tabs at both ends. A value made only of blanks has no first non-blank
    // character, so it becomes empty instead of reaching substr with npos.
    std::size_t b0 = val.find_first_not_of(" \t"), b1 = val.find_last_not_of(" \t");
    val = b0 == std::string::npos ? "" : val.substr(b0, b1 - b0 + 1);
    canon.emplace_back(name, val);
  }
  std::sort(canon.begin(), canon.end());
  std::string canonHeaders, signedHeaders;
  // Both strings come from one pass over the sorted list, so signedHeaders names the headers in
  // the same order as canonHeaders. Each canonical header ends in a newline, and the extra one
  // added later gives the blank line before the signed list.
  for (const auto& [k, v] : canon) {
    canonHeaders += k + ":" + v + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + k;
  }
  std::string method = req.Find("method")->AsString();
  // The method goes in as the request has it (the signer of the reference does not upper-case it).
  std::string canonical = method + "\n" + path + "\n" + query + "\n" + canonHeaders + "\n" +
                          signedHeaders + "\n" + payloadHash;
  const std::string& region = cfg.Find("aws_region")->AsString();
  const std::string& service = cfg.Find("aws_service")->AsString();
  std::string scope = std::string(day) + "/" + region + "/" + service + "/aws4_request";
  std::string toSign =
      "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope + "\n" + Sha256Hex(canonical);
  // Each HMAC result is the key of the next, in the order day, region, service and fixed suffix.
  // These are the same parts, in the same order, as in scope, so the two must be changed together.
  std::string key =
      HmacRaw(EVP_sha256(), "AWS4" + cfg.Find("aws_secret_access_key")->AsString(), day);
  key = HmacRaw(EVP_sha256(), key, region);
  key = HmacRaw(EVP_sha256(), key, service);
  key = HmacRaw(EVP_sha256(), key, "aws4_request");
  std::string sig = HmacRaw(EVP_sha256(), key, toSign);
  // Added after the signed list is complete, since the signature cannot cover its own header. Only
  // the caller's returned headers receive it.
  setHeader("Authorization",
            "AWS4-HMAC-SHA256 Credential=" + cfg.Find("aws_access_key")->AsString() + "/" + scope +
                ",SignedHeaders=" + signedHeaders + ",Signature=" +
                Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
  // The other members of the request are passed on unchanged. An existing "headers" member is
  // replaced in place, even when it was not an object; without one it is appended.
  MemberList result = req.Members();
  bool replaced = false;
  for (auto& m : result) {
    if (m.first.IsString() && m.first.AsString() == "headers") {
      m.second = Value::Object(headers);
      replaced = true;
    }
  }
  if (!replaced) result.emplace_back(Value::String("headers"), Value::Object(headers));
  *out = Value::Object(std::move(result));
  return nullptr;
}

}  // namespace

void RegisterMore(std::vector<Builtin>& b) {
  auto add = [&](const char* name, std::size_t arity, BuiltinFn fn) {
    b.push_back(Builtin{name, arity, fn});
  };
  add("providers.aws.sign_req", 3,
      [](BuiltinContext&, Args a, Value* out) -> errors::Err { return AwsSign(a, out); });
  // The operand is a key, not a seed: the first call with a given string creates a random UUID,
  // and later calls in the same context return that UUID.
  add("uuid.rfc4122", 1, [](BuiltinContext& c, Args a, Value* out) -> errors::Err {
    CHECK(WantString("uuid.rfc4122", a, 0));
    for (const auto& [k, v] : c.uuids) {
      if (k == a[0].AsString()) {
        *out = v;
        return nullptr;
      }
    }
    unsigned char u[16];
    if (RAND_bytes(u, sizeof u) != 1) return BuiltinErr("uuid.rfc4122", "no randomness available");
    // Overwrites the version and variant bits, which makes this a version 4 UUID: a byte 0xab
    // becomes 0x4b here, and 0xff becomes 0xbf on the next line. The remaining 122 bits stay
    // random.
    u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x40);
    u[8] = static_cast<unsigned char>((u[8] & 0x3f) | 0x80);
    char buf[40];
    std::snprintf(buf, sizeof buf,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                  u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13],
                  u[14], u[15]);
    *out = Value::String(buf);
    // Stored under the operand so that the search above finds it; without this, equal calls would
    // disagree.
    c.uuids.emplace_back(a[0].AsString(), *out);
    return nullptr;
  });
  // Results are remembered per pair of string and bound, so the same string with another n draws a
  // new number.
  add("rand.intn", 2, [](BuiltinContext& c, Args a, Value* out) -> errors::Err {
    CHECK(WantString("rand.intn", a, 0));
    CHECK(WantInteger("rand.intn", a, 1));
    std::int64_t n = 0;
    if (!a[1].ToInt64(&n)) return BuiltinErr("rand.intn", "n is too large");
    Value key = Value::Array({a[0], a[1]});
    for (const auto& [k, v] : c.rands) {
      if (k == key) {
        *out = v;
        return nullptr;
      }
    }
    std::uint64_t r = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
      return BuiltinErr("rand.intn", "no randomness available");
    // Takes the absolute value without overflow: for -5 it is -(-4) + 1 = 5, and for INT64_MIN the
    // addition happens in unsigned arithmetic and gives 2^63. The remainder is below that, so it
    // fits a signed result.
    std::uint64_t m =
        n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
    *out = Value::Int(m == 0 ? 0 : static_cast<std::int64_t>(r % m));
    c.rands.emplace_back(std::move(key), *out);
    return nullptr;
  });
  add("test.sleep", 1, [](BuiltinContext& c, Args a, Value* out) -> errors::Err {
    // Hands the operand to the duration parser, so its errors and accepted forms apply here too.
    // That built-in must be registered under this name, since the pointer is used at once.
    const Builtin* parse = FindBuiltin("time.parse_duration_ns");
    Value ns;
    if (auto e = parse->fn(c, a, &ns)) return e;
    std::int64_t n = 0;
    // Zero, negative and out-of-range durations return immediately, with no error.
    if (ns.ToInt64(&n) && n > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(n));
    *out = Value::Null();
    return nullptr;
  });
  add("net.lookup_ip_addr", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("net.lookup_ip_addr", a, 0));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo would list each address once per type; asking for stream
    // sockets avoids those repeats. AF_UNSPEC brings in both IPv4 and IPv6.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(a[0].AsString().c_str(), nullptr, &hints, &res);
    if (rc != 0)
      return BuiltinErr("net.lookup_ip_addr",
                        "lookup " + a[0].AsString() + ": " + std::string(gai_strerror(rc)));
    ValueList ips;
    for (addrinfo* p = res; p; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      // Stays null for a family other than the two handled below, and such entries are skipped.
      const void* addr = nullptr;
      if (p->ai_family == AF_INET) {
        addr = &reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr;
      } else if (p->ai_family == AF_INET6) {
        addr = &reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr;
      }
      if (addr && inet_ntop(p->ai_family, addr, buf, sizeof buf)) ips.push_back(Value::String(buf));
    }
    // The list belongs to the resolver. Freeing it here is possible because the addresses have
    // already been turned into text.
    freeaddrinfo(res);
    *out = Value::Set(std::move(ips));
    return nullptr;
  });
  add("uuid.parse", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("uuid.parse", a, 0));
    std::array<unsigned char, 16> u{};
    if (!ParseUuid(a[0].AsString(), &u)) return nullptr;  // not a UUID: undefined
    int version = u[6] >> 4;
    // The variant is coded in the leading bits of byte 8: 10 is RFC4122, 110 Microsoft, 0 Reserved
    // and 111 Future. A byte of 0xc5 fails the first test and passes the second.
    std::string variant = (u[8] & 0xc0) == 0x80   ? "RFC4122"
                          : (u[8] & 0xe0) == 0xc0 ? "Microsoft"
                          : (u[8] & 0x80) == 0    ? "Reserved"
                                                  : "Future";
    MemberList m;
    m.emplace_back(Value::String("version"), Value::Int(version));
    m.emplace_back(Value::String("variant"), Value::String(variant));
    // Only these versions are treated as carrying a time, a clock sequence and a node; for others
    // the result has just version and variant.
    if (version == 1 || version == 2) {
      // Reads n bytes from position from, most significant first: bytes 0x12 and 0x34 give 0x1234.
      auto be = [&](int from, int n) {
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | u[static_cast<std::size_t>(from + i)];
        return v;
      };
      // The timestamp is stored with its low part first, so the three fields are shifted into
      // place: 32 low bits, 16 middle bits, 12 high bits. The mask drops the version digit that
      // shares the last field.
      std::uint64_t t = be(0, 4) | (be(4, 2) << 32) | ((be(6, 2) & 0xfff) << 48);
      // The count is in steps of 100 ns, so it is moved to the new origin first and then
      // multiplied by 100 to give nanoseconds.
      auto ns = (static_cast<std::int64_t>(t) - 0x01B21DD213814000LL) * 100;
      m.emplace_back(Value::String("time"), Value::Int(ns));
      m.emplace_back(Value::String("clocksequence"),
                     Value::Int(static_cast<std::int64_t>(((u[8] & 0x3f) << 8) | u[9])));
      // Six pairs of digits and five dashes make 17 characters, plus the terminator.
      char node[18];
      std::snprintf(node, sizeof node, "%02x-%02x-%02x-%02x-%02x-%02x", u[10], u[11], u[12], u[13],
                    u[14], u[15]);
      m.emplace_back(Value::String("nodeid"), Value::String(node));
      // The two lowest bits of the first node byte are flags: 2 for locally administered, 1 for
      // multicast. A byte of 0x03 gives "local:multicast".
      m.emplace_back(Value::String("macvariables"),
                     Value::String(std::string(u[10] & 2 ? "local" : "global") + ":" +
                                   (u[10] & 1 ? "multicast" : "unicast")));
      if (version == 2) {
        static const char* const kDomains[] = {"Person", "Group", "Org"};
        // Values 0 to 2 have names; a larger one is shown by number, so 7 becomes "Domain7".
        m.emplace_back(Value::String("domain"),
                       Value::String(u[9] < 3 ? kDomains[u[9]] : "Domain" + std::to_string(u[9])));
        m.emplace_back(Value::String("id"), Value::Int(static_cast<std::int64_t>(be(0, 4))));
      }
    }
    *out = Value::Object(std::move(m));
    return nullptr;
  });
  add("uri.parse", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("uri.parse", a, 0));
    Url u;
    std::string err;
    if (!ParseUrl(a[0].AsString(), &u, &err)) {
      return BuiltinErr("uri.parse", "parse " + a[0].ToJson() + ": " + err);
    }
    MemberList m;
    // Leaves out empty components, so a policy sees an absent member and not an empty string.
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
  });
  // Never fails: a value that is not a string, or is empty, gives false. The tests run in this
  // order because AsString needs a string.
  add("uri.is_valid", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    Url u;
    std::string err;
    *out = Value::Bool(a[0].IsString() && !a[0].AsString().empty() &&
                       ParseUrl(a[0].AsString(), &u, &err));
    return nullptr;
  });

  add("set", 0, [](BuiltinContext&, Args, Value* out) -> errors::Err {
    *out = Value::EmptySet();
    return nullptr;
  });
  add("strings.split_n", 3, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("strings.split_n", a, 0));
    CHECK(WantString("strings.split_n", a, 1));
    CHECK(WantInteger("strings.split_n", a, 2));
    std::int64_t n;
    // An integer outside the 64-bit range asks for more parts than can exist, so a huge bound of
    // the same sign gives the same result. Halving it keeps the later -n from overflowing.
    if (!a[2].ToInt64(&n)) n = a[2] < Value::Int(0) ? INT64_MIN / 2 : INT64_MAX / 2;
    const std::string& s = a[0].AsString();
    const std::string& sep = a[1].AsString();
    // The first n parts of the split, or the last -n.
    ValueList parts;
    // An empty separator would match at every position without advancing, so this case splits into
    // code points instead. An empty string then gives no parts, while with a real separator it
    // gives one empty part.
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
    // Taking the smaller of the bound and the count keeps the iterators in range. From "a.b.c"
    // split at ".", n = 2 picks a and b, n = -2 picks b and c, and n = 0 gives an empty array.
    if (n >= 0) {
      picked.assign(parts.begin(), parts.begin() + std::min(n, total));
    } else {
      picked.assign(parts.end() - std::min(-n, total), parts.end());
    }
    *out = Value::Array(std::move(picked));
    return nullptr;
  });

  // CIDR.
  add("net.cidr_contains", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("net.cidr_contains", a, 0));
    CHECK(WantString("net.cidr_contains", a, 1));
    Net outer, inner;
    // The container must have a prefix length, whereas the second operand may also be a plain
    // address, which is treated as a single host.
    CHECK(ParseCidr("net.cidr_contains", a[0].AsString(), false, &outer));
    CHECK(ParseCidr("net.cidr_contains", a[1].AsString(), true, &inner));
    *out = Value::Bool(Contains(outer, inner));
    return nullptr;
  });
  add("net.cidr_intersects", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("net.cidr_intersects", a, 0));
    CHECK(WantString("net.cidr_intersects", a, 1));
    Net x, y;
    CHECK(ParseCidr("net.cidr_intersects", a[0].AsString(), false, &x));
    // Two prefix networks either nest or are disjoint, so testing containment both ways covers
    // every overlap.
    CHECK(ParseCidr("net.cidr_intersects", a[1].AsString(), false, &y));
    *out = Value::Bool(Contains(x, y) || Contains(y, x));
    return nullptr;
  });
  // Parse errors become false instead of being passed on, and so does a value that is not a
  // string.
  add("net.cidr_is_valid", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    Net n;
    *out =
        Value::Bool(a[0].IsString() && !ParseCidr("net.cidr_is_valid", a[0].AsString(), false, &n));
    return nullptr;
  });
  add("net.cidr_expand", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("net.cidr_expand", a, 0));
    Net n;
    CHECK(ParseCidr("net.cidr_expand", a[0].AsString(), false, &n));
    int hostBits = n.width() - n.bits;
    // Limits the result to 2^20 = 1,048,576 addresses. The limit is on host bits, so it allows
    // down to /12 for IPv4 and /108 for IPv6.
    if (hostBits > 20) return BuiltinErr("net.cidr_expand", "network too large to expand");
    // Starts at the network address, so the bits set in the loop below land on zeros. The first
    // and last addresses of the network are part of the result.
    Net cur = Masked(n);
    ValueList ips;
    for (std::uint64_t i = 0; i < (1ull << hostBits); ++i) {
      Net ip = cur;
      std::uint64_t v = i;
      // Copies the counter into the host bits, lowest bit last in the address, and stops once no
      // set bits remain. In a /30, i = 2 leaves bit 31 clear and sets bit 30, which adds 2 to the
      // last byte.
      for (int bit = n.width() - 1; bit >= n.bits && v; --bit, v >>= 1) {
        if (v & 1)
          ip.addr[static_cast<std::size_t>(bit / 8)] |=
              static_cast<unsigned char>(1u << (7 - bit % 8));
      }
      ips.push_back(Value::String(IpText(ip)));
    }
    *out = Value::Set(std::move(ips));
    return nullptr;
  });
  // Compares each entry of the first operand with each of the second and returns the key pairs
  // where the first contains the second. The cost grows with the product of the two sizes.
  add("net.cidr_contains_matches", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::vector<std::pair<Value, std::string>> xs, ys;
    CHECK(CidrEntries("net.cidr_contains_matches", a[0], 1, &xs));
    CHECK(CidrEntries("net.cidr_contains_matches", a[1], 2, &ys));
    ValueList pairs;
    for (const auto& [kx, cx] : xs) {
      Net outer;
      CHECK(ParseCidr("net.cidr_contains_matches", cx, false, &outer));
      for (const auto& [ky, cy] : ys) {
        Net inner;
        CHECK(ParseCidr("net.cidr_contains_matches", cy, true, &inner));
        if (Contains(outer, inner)) pairs.push_back(Value::Array({kx, ky}));
      }
    }
    *out = Value::Set(std::move(pairs));
    return nullptr;
  });
  // Masks every input, then repeats two steps, dropping covered networks and joining halves, until
  // a pass changes nothing.
  add("net.cidr_merge", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    if (!a[0].IsArray() && !a[0].IsSet())
      return OperandError("net.cidr_merge", 1, "one of {array, set}", a[0]);
    std::vector<Net> nets;
    for (const Value& v : a[0].Items()) {
      if (!v.IsString()) return OperandError("net.cidr_merge", 1, "array or set of strings", v);
      Net n;
      const std::string& s = v.AsString();
      // Only a bare IPv4 address gets in here. A bare IPv6 address or other text without a slash
      // goes on to ParseCidr, which reports the error.
      if (s.find('/') == std::string::npos && s.find(':') == std::string::npos && ParseIp(s, &n)) {
        // A bare IPv4 address takes its class's default mask.
        unsigned char first = n.addr[0];
        // The first byte selects the class: below 128 a /8, below 192 a /16, otherwise a /24. A
        // first byte of 172 therefore gives a /16.
        n.bits = first < 128 ? 8 : (first < 192 ? 16 : 24);
        nets.push_back(Masked(n));
        continue;
      }
      CHECK(ParseCidr("net.cidr_merge", s, false, &n));
      nets.push_back(Masked(n));
    }
    // Drop networks inside others, then join sibling halves until nothing changes.
    bool changed = true;
    while (changed) {
      changed = false;
      // For masked networks this order puts a container before everything it contains: its address
      // is not larger, and at equal addresses the shorter prefix comes first. The single pass
      // below depends on that, and it also drops duplicates.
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
      // The networks are now disjoint and sorted, so two halves of one parent must be neighbours
      // and checking adjacent pairs is enough. A /0 has no parent and is skipped.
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
        // Two /25 networks ending in .0 and .128 both mask to the same /24 and are joined. Two /24
        // networks numbered 1 and 2 mask to different /23 parents and stay apart.
        if (parent.addr == py.addr && parent.addr == x.addr) {
          nets[i] = parent;
          nets.erase(nets.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          // Ends the inner loop, as x and y refer into the vector that was just changed. The next
          // pass sorts and filters again, so the joined network can itself be joined or can cover
          // others.
          changed = true;
        }
      }
    }
    ValueList texts;
    for (const Net& n : nets) texts.push_back(Value::String(CidrText(n)));
    *out = Value::Set(std::move(texts));
    return nullptr;
  });

  // Graphs.
  add("graph.reachable", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("graph.reachable", a, 0, Kind::Object));
    if (!a[1].IsArray() && !a[1].IsSet())
      return OperandError("graph.reachable", 2, "one of {array, set}", a[1]);
    std::set<Value> seen;
    // Used as a stack, since nodes are taken from the back; the order of visits does not affect
    // the resulting set.
    ValueList queue = a[1].Items();
    while (!queue.empty()) {
      Value n = queue.back();
      queue.pop_back();
      // A node that is not a key of the graph is left out of the result, even when it is a start
      // node or a neighbour. The insert both records the node and detects a repeat, which ends the
      // walk on cycles.
      if (!a[0].Find(n) || !seen.insert(n).second) continue;
      for (const Value& m : Neighbours(a[0], n)) queue.push_back(m);
    }
    *out = Value::Set(ValueList(seen.begin(), seen.end()));
    return nullptr;
  });
  add("graph.reachable_paths", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("graph.reachable_paths", a, 0, Kind::Object));
    if (!a[1].IsArray() && !a[1].IsSet())
      return OperandError("graph.reachable_paths", 2, "one of {array, set}", a[1]);
    ValueList paths;
    // The nodes from the start to the current one. It is shared by all levels of the recursion, so
    // each walk must remove what it added.
    ValueList path;
    std::function<void(const Value&)> walk = [&](const Value& n) {
      // A repeated node closes a cycle: the path is recorded up to the node before the repeat.
      // With a leading to b and b to a, a walk from a records [a, b].
      if (std::find(path.begin(), path.end(), n) != path.end()) {
        paths.push_back(Value::Array(path));
        return;
      }
      // A name that is not a key ends the path without being added to it. As a start node it
      // records nothing, because the path is still empty.
      if (!a[0].Find(n)) {
        if (!path.empty()) paths.push_back(Value::Array(path));
        return;
      }
      path.push_back(n);
      ValueList next = Neighbours(a[0], n);
      bool any = false;
      for (const Value& m : next) {
        // A neighbour that is neither a key nor a string is ignored and does not count as a
        // continuation, so a node with only such neighbours is recorded as an end point.
        if (!a[0].Find(m) && !m.IsString()) continue;
        any = true;
        walk(m);
      }
      // Records the path only at a dead end; otherwise the deeper calls have recorded the longer
      // ones.
      if (!any) paths.push_back(Value::Array(path));
      path.pop_back();
    };
    for (const Value& start : a[1].Items()) walk(start);
    *out = Value::Set(std::move(paths));
    return nullptr;
  });

  // Hashes and MACs.
  add("crypto.md5", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("crypto.md5", a, 0));
    std::string h = HashRaw(EVP_md5(), a[0].AsString());
    *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(h.data()), h.size()));
    return nullptr;
  });
  add("crypto.sha1", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("crypto.sha1", a, 0));
    std::string h = HashRaw(EVP_sha1(), a[0].AsString());
    *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(h.data()), h.size()));
    return nullptr;
  });
  add("crypto.sha256", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("crypto.sha256", a, 0));
    std::string h = HashRaw(EVP_sha256(), a[0].AsString());
    *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(h.data()), h.size()));
    return nullptr;
  });
  add("crypto.hmac.md5", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("crypto.hmac.md5", a, 0));
    CHECK(WantString("crypto.hmac.md5", a, 1));
    // The operands are swapped on purpose: the policy passes the message first and the key second,
    // while HmacRaw expects the key first. The three HMAC built-ins below do the same.
    std::string m = HmacRaw(EVP_md5(), a[1].AsString(), a[0].AsString());
    *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(m.data()), m.size()));
    return nullptr;
  });
  add("crypto.hmac.sha1", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("crypto.hmac.sha1", a, 0));
    CHECK(WantString("crypto.hmac.sha1", a, 1));
    std::string m = HmacRaw(EVP_sha1(), a[1].AsString(), a[0].AsString());
    *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(m.data()), m.size()));
    return nullptr;
  });
  add("crypto.hmac.sha256", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("crypto.hmac.sha256", a, 0));
    CHECK(WantString("crypto.hmac.sha256", a, 1));
    std::string m = HmacRaw(EVP_sha256(), a[1].AsString(), a[0].AsString());
    *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(m.data()), m.size()));
    return nullptr;
  });
  add("crypto.hmac.sha512", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("crypto.hmac.sha512", a, 0));
    CHECK(WantString("crypto.hmac.sha512", a, 1));
    std::string m = HmacRaw(EVP_sha512(), a[1].AsString(), a[0].AsString());
    *out = Value::String(Hex(reinterpret_cast<const unsigned char*>(m.data()), m.size()));
    return nullptr;
  });
  add("crypto.hmac.equal", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("crypto.hmac.equal", a, 0));
    CHECK(WantString("crypto.hmac.equal", a, 1));
    const std::string& x = a[0].AsString();
    const std::string& y = a[1].AsString();
    *out = Value::Bool(x.size() == y.size() && CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0);
    return nullptr;
  });

  // Tokens.
  add("io.jwt.decode", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("io.jwt.decode", a, 0));
    Token t;
    CHECK(DecodeToken("io.jwt.decode", a[0].AsString(), &t));
    *out =
        Value::Array({t.header, t.payload,
                      Value::String(Hex(reinterpret_cast<const unsigned char*>(t.signature.data()),
                                        t.signature.size()))});
    return nullptr;
  });
  add("io.jwt.verify_hs256", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    return VerifyHmac("io.jwt.verify_hs256", a, EVP_sha256(), out);
  });
  add("io.jwt.verify_hs384", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    return VerifyHmac("io.jwt.verify_hs384", a, EVP_sha384(), out);
  });
  add("io.jwt.verify_hs512", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    return VerifyHmac("io.jwt.verify_hs512", a, EVP_sha512(), out);
  });
}

#undef CHECK

}  // namespace tester::rego::bi
