// providers.aws.sign_req: AWS Signature Version 4 request signing.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>

#include "internal/lib/rego/builtins/digest.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

std::string Sha256Hex(const std::string& data) {
  std::string h = HashRaw(EVP_sha256(), data);
  return Hex(reinterpret_cast<const unsigned char*>(h.data()), h.size());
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
  const std::string& url = req.Find("url")->AsString();
  std::size_t hostStart = url.find("://");
  hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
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
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string val = v.IsString() ? v.AsString() : v.ToJson();
    std::size_t b0 = val.find_first_not_of(" \t"), b1 = val.find_last_not_of(" \t");
    val = b0 == std::string::npos ? "" : val.substr(b0, b1 - b0 + 1);
    canon.emplace_back(name, val);
  }
  std::sort(canon.begin(), canon.end());
  std::string canonHeaders, signedHeaders;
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
  std::string key =
      HmacRaw(EVP_sha256(), "AWS4" + cfg.Find("aws_secret_access_key")->AsString(), day);
  key = HmacRaw(EVP_sha256(), key, region);
  key = HmacRaw(EVP_sha256(), key, service);
  key = HmacRaw(EVP_sha256(), key, "aws4_request");
  std::string sig = HmacRaw(EVP_sha256(), key, toSign);
  setHeader("Authorization",
            "AWS4-HMAC-SHA256 Credential=" + cfg.Find("aws_access_key")->AsString() + "/" + scope +
                ",SignedHeaders=" + signedHeaders + ",Signature=" +
                Hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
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
  Append(out, functions);
}

}  // namespace tester::rego::bi
