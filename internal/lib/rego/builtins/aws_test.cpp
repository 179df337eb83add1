// providers.aws.sign_req, called as the evaluator calls it. The expected signatures were
// computed apart from this code, from the Signature Version 4 rules, for the canonical
// request this signer builds: the method as given, the path and query as they stand in the
// URL, and the request's headers with host, x-amz-content-sha256 and x-amz-date (and
// x-amz-security-token) added.
#include <gtest/gtest.h>

#include <string>

#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/value.h"

namespace tester::rego {
namespace {

// 2015-08-30T12:36:00Z, the date of the published examples.
constexpr std::int64_t kSignedAt = 1440938160LL * 1000000000;

// A configuration with the published example's credentials and the given members.
std::string Config(const std::string& members) {
  return R"({"aws_access_key": "AKIDEXAMPLE", )"
         R"("aws_secret_access_key": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", )" +
         members + "}";
}

Value Json(const std::string& text) {
  auto r = ParseJson(text);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

errors::Err Sign(const Value& req, const Value& cfg, const Value& at, Value* out) {
  const Builtin* sign = FindBuiltin("providers.aws.sign_req");
  if (sign == nullptr) return errors::New("no providers.aws.sign_req");
  const Value args[] = {req, cfg, at};
  BuiltinContext ctx;
  return sign->fn(ctx, std::span<const Value>(args), out);
}

std::string Header(const Value& signedReq, const char* name) {
  const Value* headers = signedReq.Find("headers");
  const Value* v = headers ? headers->Find(name) : nullptr;
  return v && v->IsString() ? v->AsString() : "<none>";
}

TEST(AwsSignTest, SignsTheCanonicalRequest) {
  const struct {
    const char* name;
    const char* req;
    std::string cfg;
    const char* authorization;
  } cases[] = {
      {"vanilla", R"({"method": "GET", "url": "https://example.amazonaws.com/"})",
       Config(R"("aws_region": "us-east-1", "aws_service": "service")"),
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
       "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature="
       "726c5c4879a6b4ccbbd3b24edbd6b8826d34f87450fbbf4e85546fc7ba9c1642"},
      {"port path query body",
       R"({"method": "POST", "url": "https://host.example:8443/a/b?x=1&y=2", "raw_body": "hello"})",
       Config(R"("aws_region": "eu-west-1", "aws_service": "s3")"),
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20150830/eu-west-1/s3/"
       "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature="
       "a21ab76584c9897917d09a56d45a9c88ec02569d35bcc37cb94f61acf97d140b"},
      {"no path", R"({"method": "GET", "url": "https://host.example"})",
       Config(R"("aws_region": "us-east-1", "aws_service": "service")"),
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
       "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature="
       "89c344dcac2230dfcfd0617c6bd08aa54b82e8a7291bcc0e7d96f37dfb3867d7"},
      {"query no path", R"({"method": "GET", "url": "https://host.example?x=1"})",
       Config(R"("aws_region": "us-east-1", "aws_service": "service")"),
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
       "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature="
       "95a731249bbfcfac628e3810f26f7c8b52f6b34315ce4b634b10a28047ae3a5a"},
      {"no scheme", R"({"method": "GET", "url": "host.example/p"})",
       Config(R"("aws_region": "us-east-1", "aws_service": "service")"),
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
       "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature="
       "0efbad5e0570771179a9c23d090782c8220b5eb11a45a1e9b6337333ba647724"},
      {"own headers",
       R"({"method": "GET", "url": "https://host.example/", "headers": {"X-Custom": "  v  "}})",
       Config(R"("aws_region": "us-east-1", "aws_service": "service")"),
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
       "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-custom,Signature="
       "d958c2af3867a4f449ed4633758892518b1156ab030a7e5feb2d22dd0bf681a8"},
      {"own host header",
       R"({"method": "GET", "url": "https://host.example/", "headers": {"host": "other.example"}})",
       Config(R"("aws_region": "us-east-1", "aws_service": "service")"),
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
       "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature="
       "dff37c49ea4382d0d21eff21bc649e6e58e553877d14f7a481543d9fe5feed92"},
      {"token", R"({"method": "GET", "url": "https://host.example/"})",
       Config(
           R"("aws_region": "us-east-1", "aws_service": "service", "aws_session_token": "TOKEN")"),
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
       "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"
       "Signature=0291984c64e280a9882d700a7d5886827be861bbc8efffe71c1991884efd14a8"},
      {"unsigned", R"({"method": "PUT", "url": "https://host.example/o", "raw_body": "ignored"})",
       Config(R"("aws_region": "us-east-1", "aws_service": "s3", "disable_payload_signing": true)"),
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20150830/us-east-1/s3/"
       "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature="
       "dddca7e6e8d6893a9ace35c054fce2731c38196e0058dec0c2cd6202376557d3"},
      {"json body", R"({"method": "POST", "url": "https://host.example/", "body": {"a": 1}})",
       Config(R"("aws_region": "us-east-1", "aws_service": "service")"),
       "AWS4-HMAC-SHA256 "
       "Credential=AKIDEXAMPLE/20150830/us-east-1/service/"
       "aws4_request,SignedHeaders=host;x-amz-content-sha256;x-amz-date,Signature="
       "f122b32256af8f440096416dda066c32eb7a52bb9de376224e501026f04ed252"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value out;
    errors::Err e = Sign(Json(c.req), Json(c.cfg), Value::Int(kSignedAt), &out);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ(Header(out, "Authorization"), c.authorization);
    EXPECT_EQ(Header(out, "x-amz-date"), "20150830T123600Z");
    EXPECT_EQ(out.Find("method") ? *out.Find("method") : Value(), *Json(c.req).Find("method"));
  }
}

TEST(AwsSignTest, AddsItsHeaders) {
  Value out;
  const std::string cfg =
      Config(R"("aws_region": "r", "aws_service": "s", "aws_session_token": "T")");
  ASSERT_FALSE(Sign(
      Json(
          R"({"method": "POST", "url": "https://h.example:8443/p?q", "raw_body": "hello", "headers": {"host": "own"}})"),
      Json(cfg), Value::Int(kSignedAt), &out));
  // The host header sent is the URL's, the signed one the request's own (as the reference
  // signer does).
  EXPECT_EQ(Header(out, "host"), "h.example:8443");
  EXPECT_EQ(Header(out, "x-amz-content-sha256"),
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(Header(out, "x-amz-security-token"), "T");
}

TEST(AwsSignTest, RefusesBadOperands) {
  const std::string good = Config(R"("aws_region": "r", "aws_service": "s")");
  const struct {
    const char* name;
    std::string req, cfg;
    Value at;
    const char* want;
  } cases[] = {
      {"no method and url", "{}", good, Value::Int(0),
       R"(operand 1 missing required request parameters(s): {"method", "url"})"},
      {"url not a string", R"({"method": "GET", "url": 1})", good, Value::Int(0),
       R"(operand 1 invalid values for required request parameters(s): {"url"})"},
      {"no credentials", R"({"method": "GET", "url": "u"})",
       R"({"aws_region": "r", "aws_service": "s"})", Value::Int(0),
       R"(operand 2 missing required AWS config parameters(s): {"aws_access_key", "aws_secret_access_key"})"},
      {"region not a string", R"({"method": "GET", "url": "u"})",
       Config(R"("aws_region": 1, "aws_service": "s")"), Value::Int(0),
       R"(operand 2 invalid values for required AWS config parameters(s): {"aws_region"})"},
      {"token not a string", R"({"method": "GET", "url": "u"})",
       Config(R"("aws_region": "r", "aws_service": "s", "aws_session_token": 1)"), Value::Int(0),
       "invalid value for 'aws_session_token'"},
      {"payload switch not a boolean", R"({"method": "GET", "url": "u"})",
       Config(R"("aws_region": "r", "aws_service": "s", "disable_payload_signing": "yes")"),
       Value::Int(0), "invalid value for 'disable_payload_signing'"},
      {"time before the epoch", R"({"method": "GET", "url": "u"})", good, Value::Int(-1),
       "could not convert time_ns"},
      {"time not a whole number", R"({"method": "GET", "url": "u"})", good, Value::Double(1.5),
       "could not convert time_ns"},
      {"time not a number", R"({"method": "GET", "url": "u"})", good, Value::String("now"),
       "could not convert time_ns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value out;
    errors::Err e = Sign(Json(c.req), Json(c.cfg), c.at, &out);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(c.want), std::string::npos) << e.Text();
  }
}

}  // namespace
}  // namespace tester::rego
