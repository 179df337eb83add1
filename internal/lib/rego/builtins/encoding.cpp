// Encoding built-ins: base64*, hex.*, urlquery.*.

#include <cstdio>

#include "internal/lib/rego/builtins/go_errors.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

std::string UrlEscape(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

bool UrlUnescape(const std::string& s, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      *out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      *out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      *out += s[i];
    }
  }
  return true;
}

errors::Err Base64Encode(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("base64.encode", a, 0));
  *out = Value::String(B64Encode(a[0].AsString(), kB64, true));
  return nullptr;
}

errors::Err Base64DecodeFn(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("base64.decode", a, 0));
  std::string s;
  if (!B64Decode(a[0].AsString(), kB64, false, &s)) {
    std::size_t at = GoBase64CorruptAt(a[0].AsString(), kB64);
    return BuiltinErr("base64.decode",
                      at == std::string::npos ? "illegal base64 data" : GoBase64Error(at));
  }
  *out = Value::String(std::move(s));
  return nullptr;
}

errors::Err Base64IsValid(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("base64.is_valid", a, 0));
  std::string s;
  *out = Value::Bool(B64Decode(a[0].AsString(), kB64, false, &s));
  return nullptr;
}

errors::Err Base64urlEncode(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("base64url.encode", a, 0));
  *out = Value::String(B64Encode(a[0].AsString(), kB64Url, true));
  return nullptr;
}

errors::Err Base64urlEncodeNoPad(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("base64url.encode_no_pad", a, 0));
  *out = Value::String(B64Encode(a[0].AsString(), kB64Url, false));
  return nullptr;
}

errors::Err Base64urlDecode(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("base64url.decode", a, 0));
  std::string s;
  if (!B64Decode(a[0].AsString(), kB64Url, true, &s))
    return BuiltinErr("base64url.decode", "illegal base64 data");
  *out = Value::String(std::move(s));
  return nullptr;
}

errors::Err HexEncode(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("hex.encode", a, 0));
  std::string s;
  char buf[4];
  for (unsigned char c : a[0].AsString()) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  *out = Value::String(std::move(s));
  return nullptr;
}

errors::Err HexDecode(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("hex.decode", a, 0));
  const std::string& in = a[0].AsString();
  std::string s;
  for (std::size_t i = 0; i < in.size(); i += 2) {
    if (i + 1 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i])) ||
        !std::isxdigit(static_cast<unsigned char>(in[i + 1]))) {
      std::size_t bad = std::isxdigit(static_cast<unsigned char>(in[i])) ? i + 1 : i;
      if (bad >= in.size()) return BuiltinErr("hex.decode", "encoding/hex: odd length hex string");
      char buf[48];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'",
                    static_cast<unsigned char>(in[bad]), in[bad]);
      return BuiltinErr("hex.decode", buf);
    }
    s += static_cast<char>(std::stoi(in.substr(i, 2), nullptr, 16));
  }
  *out = Value::String(std::move(s));
  return nullptr;
}

errors::Err UrlqueryEncode(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("urlquery.encode", a, 0));
  *out = Value::String(UrlEscape(a[0].AsString()));
  return nullptr;
}

errors::Err UrlqueryDecode(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("urlquery.decode", a, 0));
  std::string s;
  if (!UrlUnescape(a[0].AsString(), &s)) return BuiltinErr("urlquery.decode", "invalid URL escape");
  *out = Value::String(std::move(s));
  return nullptr;
}

errors::Err UrlqueryEncodeObject(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("urlquery.encode_object", a, 0, Kind::Object));
  std::string s;
  for (const auto& [k, v] : a[0].Members()) {
    if (!k.IsString())
      return OperandError("urlquery.encode_object", 1, "object[string: any]", a[0]);
    ValueList vals;
    if (v.IsString()) {
      vals.push_back(v);
    } else if (v.IsArray() || v.IsSet()) {
      vals = v.Items();
    } else {
      return TypeErr("urlquery.encode_object",
                     "operand 1 must be object[string: string|array|set]");
    }
    for (const Value& x : vals) {
      if (!x.IsString())
        return TypeErr("urlquery.encode_object", "operand 1 values must be strings");
      if (!s.empty()) s += '&';
      s += UrlEscape(k.AsString()) + "=" + UrlEscape(x.AsString());
    }
  }
  *out = Value::String(std::move(s));
  return nullptr;
}

errors::Err UrlqueryDecodeObject(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("urlquery.decode_object", a, 0));
  std::vector<std::pair<std::string, ValueList>> acc;
  const std::string& s = a[0].AsString();
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t amp = s.find('&', start);
    std::string part = s.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      std::size_t eq = part.find('=');
      std::string k, v;
      if (!UrlUnescape(part.substr(0, eq), &k) ||
          !UrlUnescape(eq == std::string::npos ? "" : part.substr(eq + 1), &v)) {
        return BuiltinErr("urlquery.decode_object", "invalid URL escape");
      }
      bool found = false;
      for (auto& [key, vals] : acc) {
        if (key == k) {
          vals.push_back(Value::String(v));
          found = true;
        }
      }
      if (!found) acc.emplace_back(k, ValueList{Value::String(v)});
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  MemberList m;
  for (auto& [k, vals] : acc) m.emplace_back(Value::String(k), Value::Array(std::move(vals)));
  *out = Value::Object(std::move(m));
  return nullptr;
}

}  // namespace

void RegisterEncodingFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"base64.encode", 1, Base64Encode},
      {"base64.decode", 1, Base64DecodeFn},
      {"base64.is_valid", 1, Base64IsValid},
      {"base64url.encode", 1, Base64urlEncode},
      {"base64url.encode_no_pad", 1, Base64urlEncodeNoPad},
      {"base64url.decode", 1, Base64urlDecode},
      {"hex.encode", 1, HexEncode},
      {"hex.decode", 1, HexDecode},
      {"urlquery.encode", 1, UrlqueryEncode},
      {"urlquery.decode", 1, UrlqueryDecode},
      {"urlquery.encode_object", 1, UrlqueryEncodeObject},
      {"urlquery.decode_object", 1, UrlqueryDecodeObject},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
