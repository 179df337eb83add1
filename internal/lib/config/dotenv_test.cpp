#include "internal/lib/config/dotenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace tester::config {

void PrintTo(const EnvPair& p, std::ostream* os) { *os << Quote(p.name) << "=" << Quote(p.value); }

namespace {

using Pairs = std::vector<EnvPair>;

TEST(ParseDotenvTest, ReadsStatements) {
  // The parser must not look at the environment: a name known only there expands to nothing.
  ASSERT_EQ(::setenv("DOTENV_TEST_ENV_ONLY", "from-env", 1), 0);
  struct Case {
    const char* name;
    std::string input;
    Pairs want;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"blank and comments only", "  \n# one\n\t# two", {}},
      {"reference to an earlier line", "A=1\nB=$A", {{"A", "1"}, {"B", "1"}}},
      {"no expansion in single quotes", "A=1\nB='$A'", {{"A", "1"}, {"B", "$A"}}},
      {"environment is not consulted",
       "B=$DOTENV_TEST_ENV_ONLY\nC=\"${HOME}\"",
       {{"B", ""}, {"C", ""}}},
      {"reference forms",
       "A=1\nB=\"${A}-$A}-$(A)-$foo-${foo}-$-$UNSET.\"",
       {{"A", "1"}, {"B", "1-1-1)-$foo-${foo}-$-."}}},
      {"later statement sees the earlier value", "A=1\nA=${A}2", {{"A", "12"}}},
      {"escapes in double quotes", R"(A="x\ny\rz\tw\\v\"q")", {{"A", "x\ny\rztw\\v\"q"}}},
      {"escaped quote inside double quotes", R"(A="say \"hi\" now")", {{"A", "say \"hi\" now"}}},
      {"empty double quotes", "A=\"\"\nB=''", {{"A", ""}, {"B", ""}}},
      {"escaped dollar unquoted",
       R"(A=1
B=\$A)",
       {{"A", "1"}, {"B", "$A"}}},
      {"escaped dollar in double quotes", "A=1\nB=\"\\$A \\${A}\"", {{"A", "1"}, {"B", "$A ${A}"}}},
      {"single quotes keep everything", R"(A='x\ny $B # c')", {{"A", R"(x\ny $B # c)"}}},
      {"single quotes span lines", "A='multi\nline'\nB=2", {{"A", "multi\nline"}, {"B", "2"}}},
      {"double quotes span lines", "A=\"multi\nline\" B=2", {{"A", "multi\nline"}, {"B", "2"}}},
      {"comment after blank", "A=x # comment", {{"A", "x"}}},
      {"last # after blank starts the comment", "A=x # one # two", {{"A", "x # one"}}},
      {"# without blank before it", "A=x#not", {{"A", "x#not"}}},
      {"value starting with #", "A=#x", {{"A", "#x"}}},
      {"unquoted value trimmed", "A= \t x y \t\nB=2", {{"A", "x y"}, {"B", "2"}}},
      {"export", "export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"export needs blank after it",
       "exportA=1\nexport_B=2",
       {{"exportA", "1"}, {"export_B", "2"}}},
      {"colon separator", "A: 1", {{"A", "1"}}},
      {"blank around name", "# c\n  A = 1  \n", {{"A", "1"}}},
      {"name characters", "a.b_C9\xE9\xB2=v", {{"a.b_C9\xE9\xB2", "v"}}},
      {"inner blanks stay in the name", "A B=1", {{"A B", "1"}}},
      {"duplicate keeps first position, later value", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"empty value at end", "A=", {{"A", ""}}},
      {"empty value before next line", "A=\nB=2", {{"A", ""}, {"B", "2"}}},
      {"CRLF line endings",
       "A=1\r\nB='x\r\ny'\r\n# c\r\nC=3\r\n",
       {{"A", "1"}, {"B", "x\ny"}, {"C", "3"}}},
      {"lone CR ends an unquoted value", "A=1\rB=2", {{"A", "1"}, {"B", "2"}}},
      {"statement without separator at the end", "A=1\nJUSTNAME", {{"A", "1"}, {"", "JUSTNAME"}}},
      {"separator without name", "=1", {{"", "1"}}},
      {"leading byte order mark skipped",
       "\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      {"a value of the largest size through references",
       "A=" + std::string(1 << 19, 'x') + "\nA=$A$A",
       {{"A", std::string(1 << 20, 'x')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDotenv(c.input);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value, c.want);
  }
}

TEST(ParseDotenvTest, SyntaxErrorMessages) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"hyphen in name", "BAD-NAME=2\n",
       R"(unexpected character '-' in variable name near "BAD-NAME=2\n")"},
      // Only the rest of the line: what follows may hold secrets.
      {"rest of the line after export", "A=1\n  export B\"C=1\n#x\t\x01\x7f",
       R"(unexpected character '"' in variable name near "B\"C=1\n")"},
      {"name running into a new line", "A\nB=1",
       R"(unexpected character '\n' in variable name near "A\n")"},
      {"fault on the last line", "A-1", R"(unexpected character '-' in variable name near "A-1")"},
      {"long line cut", "BAD-" + std::string(100, 'x') + "=postgres://u:secret@db\nB=2",
       R"(unexpected character '-' in variable name near "BAD-)" + std::string(76, 'x') +
           "\"..."},
      {"cut between whole UTF-8 sequences", "A-" + std::string(77, 'x') + "\xC3\xA9=1",
       R"(unexpected character '-' in variable name near "A-)" + std::string(77, 'x') +
           "\"..."},
      {"control character", "A\x01=1",
       R"(unexpected character '\x01' in variable name near "A\x01=1")"},
      {"single quote and backslash", "A'=1",
       R"(unexpected character '\'' in variable name near "A'=1")"},
      {"backslash", "A\\=1", R"(unexpected character '\\' in variable name near "A\\=1")"},
      // Bytes are classified as Latin-1 code points, while the text is quoted as UTF-8.
      {"Latin-1 symbol", "\xD7=1", R"(unexpected character '×' in variable name near "\xd7=1")"},
      {"byte order mark not at the start",
       "A=1\n\xEF\xBB\xBF"
       "B=1",
       R"(unexpected character '»' in variable name near "\ufeffB=1")"},
      {"unterminated double quote", "A=\"unterminated",
       R"(unterminated quoted value "unterminated)"},
      {"unterminated up to the line end", "A='abc\nB=2", "unterminated quoted value 'abc"},
      {"closing quote escaped", R"(A="x\")", R"(unterminated quoted value "x\")"},
      {"unterminated long line cut", "A=\"" + std::string(200, 'p') + "\nB=2",
       "unterminated quoted value \"" + std::string(79, 'p') + "..."},
      // Each line doubles A: without a limit 60 lines would want 2^60 bytes.
      {"references doubling a value", [] {
         std::string text = "A=x\n";
         for (int i = 0; i < 60; ++i) text += "A=${A}${A}\n";
         return text;
       }(),
       R"(value of "A" grows past 1048576 bytes through references)"},
      {"doubling in double quotes", "A=" + std::string(1 << 19, 'x') + "\nA=\"$A$A$A\"",
       R"(value of "A" grows past 1048576 bytes through references)"},
      {"many values of a large one", [] {
         std::string text = "A=" + std::string(1 << 20, 'x') + "\n";
         for (int i = 0; i < 100; ++i) text += "B" + std::to_string(i) + "=$A\n";
         return text;
       }(),
       R"(references add more than 67108864 bytes to the values in all, at "B64")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDotenv(c.input);
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.Text(), c.want);
    EXPECT_TRUE(got.value.empty());
  }
}

// Loading must stay linear in the number of statements: 200,000 used to take minutes. The
// bound is far above what a slow machine needs (well under a second here).
TEST(ParseDotenvTest, ManyStatementsLoadInLinearTime) {
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    text += "KEY_" + std::to_string(i) + "=value ${KEY_" + std::to_string(i / 2) + "}\n";
  }
  const auto start = std::chrono::steady_clock::now();
  auto got = ParseDotenv(text);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.size(), 200000U);
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c'", R"("a\"b\\c'")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"printable UTF-8", "é€😀", R"("é€😀")"},
      {"invalid bytes", "\xff\xc0\x80", R"("\xff\xc0\x80")"},
      {"surrogate encoding is invalid", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"C1 control and no-break space", "\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},
      {"format character", "\xe2\x80\x8b", R"("\u200b")"},
      {"non-printable astral", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"unassigned", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"replacement character itself", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.input), c.want);
  }

  EXPECT_EQ(QuoteRune('\''), R"('\'')");
  EXPECT_EQ(QuoteRune('"'), R"('"')");
  EXPECT_EQ(QuoteRune(0x85), R"('\u0085')");
  EXPECT_EQ(QuoteRune(0xAD), R"('\u00ad')");
  EXPECT_EQ(QuoteRune(0xE9), "'é'");
}

}  // namespace
}  // namespace tester::config
