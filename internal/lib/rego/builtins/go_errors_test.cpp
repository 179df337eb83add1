// The error texts policies compare: the translations themselves, and the built-ins that
// report them.
#include "internal/lib/rego/builtins/go_errors.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

#include "internal/lib/rego/builtins/support.h"
#include "internal/lib/rego/rego.h"

namespace tester::rego::bi {
namespace {

TEST(GoErrorsTest, RegexpParseErrors) {
  const struct {
    const char* pattern;
    const char* want;
  } cases[] = {
      {"[", "error parsing regexp: missing closing ]: `[`"},
      {"a[b", "error parsing regexp: missing closing ]: `[b`"},
      {"a(b", "error parsing regexp: missing closing ): `a(b`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"*", "error parsing regexp: missing argument to repetition operator: `*`"},
      {"a**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"\\", "error parsing regexp: trailing backslash at end of expression: ``"},
      {"x{1001}", "error parsing regexp: invalid repeat count: `{1001}`"},
      {"[z-a]", "error parsing regexp: invalid character class range: `z-a`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    RE2 re(c.pattern, RE2::Quiet);
    ASSERT_FALSE(re.ok());
    EXPECT_EQ(GoRegexpError(re), c.want);
  }
}

TEST(GoErrorsTest, Base64Positions) {
  const struct {
    const char* in;
    std::size_t want;
  } cases[] = {
      {"YWJj", std::string::npos},
      {"YQ==", std::string::npos},
      {"YWI=", std::string::npos},
      {"YW\nJj", std::string::npos},  // line breaks are skipped
      {"", std::string::npos},
      {"abc", 0},
      {"YWJjZA", 4},
      {"!!!!", 0},
      {"YW!j", 2},
      {"Y===", 1},
      {"YQ=", 3},
      {"YW=j", 2},
      {"YQ==YQ==", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(GoBase64CorruptAt(c.in, kB64), c.want);
  }
}

// The error of `x := <call>` (strict built-in errors), or "no error".
std::string ErrorOf(const std::string& call, bool v0 = false) {
  PrepareOptions po;
  po.v0 = v0;
  auto q = Prepare({}, "x := " + call, po);
  if (q.err) return q.err.Text();
  EvalOptions eo;
  eo.strictBuiltinErrors = true;
  auto rs = q.value.Eval(Context(), Value(), eo);
  return rs.err ? rs.err.Text() : "no error";
}

TEST(GoErrorsTest, BuiltinsReportThem) {
  const struct {
    const char* call;
    bool v0;
    const char* want;
  } cases[] = {
      {R"(units.parse_bytes("kb"))", false,
       "eval_builtin_error: units.parse_bytes: no byte amount provided"},
      {R"(units.parse_bytes("1.2.3kb"))", false,
       "eval_builtin_error: units.parse_bytes: could not parse byte amount to a number"},
      {R"(units.parse("k"))", false, "eval_builtin_error: units.parse: no amount provided"},
      {R"(io.jwt.decode("nodots"))", false,
       "eval_builtin_error: io.jwt.decode: encoded JWT had no period separators"},
      {R"(io.jwt.decode("a.b"))", false,
       "eval_builtin_error: io.jwt.decode: encoded JWT must have 3 sections, found 2"},
      {R"(crypto.x509.parse_rsa_private_key("not base64!"))", false,
       "eval_builtin_error: crypto.x509.parse_rsa_private_key: illegal base64 data at input "
       "byte 3"},
      {R"(crypto.x509.parse_rsa_private_key("YWJj"))", false,
       "eval_builtin_error: crypto.x509.parse_rsa_private_key: failed to parse PEM block "
       "containing the key"},
      {R"(base64.decode("YWJjZA"))", false,
       "eval_builtin_error: base64.decode: illegal base64 data at input byte 4"},
      {R"(regex.match("[", "a"))", false,
       "eval_builtin_error: regex.match: error parsing regexp: missing closing ]: `[`"},
      {R"(re_match("[", "a"))", true, "error parsing regexp: missing closing ]: `[`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    std::string got = ErrorOf(c.call, c.v0);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace tester::rego::bi
