// providers.aws.sign_req: AWS Signature Version 4 request signing.
#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "internal/lib/rego/builtins/digest.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

std::string Sha256Hex(const std::string& data) { return Hex(HashRaw(EVP_sha256(), data)); }

// A request URL's parts as the canonical request takes them: the host (with any port), the
// path as written (empty when there is none) and the query as written, not re-encoded.
struct UrlParts {
  std::string host, path, query;
};

UrlParts SplitUrl(const std::string& url) {
  UrlParts u;
  std::size_t hostStart = url.find("://");
  hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
  std::size_t pathStart = url.find_first_of("/?", hostStart);
  u.host = url.substr(hostStart,
                      pathStart == std::string::npos ? std::string::npos : pathStart - hostStart);
  if (pathStart != std::string::npos) {
    std::string rest = url.substr(pathStart);
    std::size_t q = rest.find('?');
    if (q != std::string::npos) {
      u.query = rest.substr(q + 1);
      rest = rest.substr(0, q);
    }
    u.path = rest;
  }
  return u;
}

// The canonical headers ("name:value\n", names in lower case and sorted, values trimmed of
// blanks) and the signed-headers list ("a;b;c").
void CanonicalHeaders(const MemberList& headers, std::string* canonical, std::string* names) {
  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [k, v] : headers) {
    std::string name = Lower(k.IsString() ? k.AsString() : k.ToString());
    std::string val = v.IsString() ? v.AsString() : v.ToJson();
    std::size_t b0 = val.find_first_not_of(" \t"), b1 = val.find_last_not_of(" \t");
    val = b0 == std::string::npos ? "" : val.substr(b0, b1 - b0 + 1);
    canon.emplace_back(name, val);
  }
  std::sort(canon.begin(), canon.end());
  for (const auto& [k, v] : canon) {
    *canonical += k + ":" + v + "\n";
    *names += (names->empty() ? "" : ";") + k;
  }
}

// The day's signing key: HMAC-SHA256 down the chain date, region, service, "aws4_request".
std::string SigningKey(const std::string& secret, const std::string& day, const std::string& region,
                       const std::string& service) {
  std::string key = HmacRaw(EVP_sha256(), "AWS4" + secret, day);
  for (const std::string* part : {&region, &service}) key = HmacRaw(EVP_sha256(), key, *part);
  return HmacRaw(EVP_sha256(), key, "aws4_request");
}

// Missing (or, with wrongType, not string) members among names, as {"a", "b"}.
std::string MissingKeys(const Value& obj, std::initializer_list<const char*> names,
                        bool wrongType) {
  std::vector<std::string> bad;
  for (const char* n : names) {
    const Value* v = obj.Find(n);
    if (wrongType ? (v && !v->IsString()) : !v) bad.emplace_back(n);
  }
  std::sort(bad.begin(), bad.end());
  std::string out;
  for (const std::string& n : bad) out += (out.empty() ? "" : ", ") + Value::String(n).ToJson();
  return out.empty() ? "" : "{" + out + "}";
}

errors::Err AwsSign(Args a, Value* out) {
  const char* fn = "providers.aws.sign_req";
  REGO_RETURN_IF_ERROR(Want(fn, a, 0, Kind::Object));
  REGO_RETURN_IF_ERROR(Want(fn, a, 1, Kind::Object));
  const Value& req = a[0];
  const Value& cfg = a[1];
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
  if (!a[2].IsNumber() || !a[2].ToInt64(&ns) || ns < 0) {
    return TypeErr(fn, "operand 3 could not convert time_ns value into a unix timestamp");
  }
  std::string body;
  if (const Value* raw = req.Find("raw_body"); raw && raw->IsString()) {
    body = raw->AsString();
  } else if (const Value* bv = req.Find("body")) {
    body = bv->ToJson();
  }
  // The time as 20151228T140825Z.
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char amzDate[20], day[10];
  std::strftime(amzDate, sizeof amzDate, "%Y%m%dT%H%M%SZ", &tm);
  std::strftime(day, sizeof day, "%Y%m%d", &tm);
  const UrlParts url = SplitUrl(req.Find("url")->AsString());
  std::string payloadHash = unsignedPayload ? "UNSIGNED-PAYLOAD" : Sha256Hex(body);
  MemberList headers;
  if (const Value* h = req.Find("headers"); h && h->IsObject()) headers = h->Members();
  auto setHeader = [&](const std::string& k, const std::string& v) {
    for (auto& m : headers) {
      if (m.first.IsString() && m.first.AsString() == k) {
        m.second = Value::String(v);
        return;
      }
    }
    headers.emplace_back(Value::String(k), Value::String(v));
  };
  setHeader("host", url.host);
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
  std::string canonHeaders, signedHeaders;
  CanonicalHeaders(signing, &canonHeaders, &signedHeaders);
  std::string method = req.Find("method")->AsString();
  // The method goes in as the request has it (the signer of the reference does not upper-case it).
  std::string canonical = method + "\n" + url.path + "\n" + url.query + "\n" + canonHeaders + "\n" +
                          signedHeaders + "\n" + payloadHash;
  const std::string& region = cfg.Find("aws_region")->AsString();
  const std::string& service = cfg.Find("aws_service")->AsString();
  std::string scope = std::string(day) + "/" + region + "/" + service + "/aws4_request";
  std::string toSign =
      "AWS4-HMAC-SHA256\n" + std::string(amzDate) + "\n" + scope + "\n" + Sha256Hex(canonical);
  std::string key = SigningKey(cfg.Find("aws_secret_access_key")->AsString(), day, region, service);
  std::string sig = HmacRaw(EVP_sha256(), key, toSign);
  setHeader("Authorization",
            "AWS4-HMAC-SHA256 Credential=" + cfg.Find("aws_access_key")->AsString() + "/" + scope +
                ",SignedHeaders=" + signedHeaders + ",Signature=" + Hex(sig));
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

errors::Err ProvidersAwsSignReq(BuiltinContext&, Args a, Value* out) { return AwsSign(a, out); }

}  // namespace

void RegisterAwsFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"providers.aws.sign_req", 3, ProvidersAwsSignReq},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
