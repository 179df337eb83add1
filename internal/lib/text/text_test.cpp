#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/lib/text/json_string.h"
#include "internal/lib/text/utf8.h"

namespace tester::text {
namespace {

TEST(Utf8Test, DecodesValidSequencesAndRejectsTheRest) {
  struct Case {
    const char* name;
    std::string in;
    char32_t cp;
    std::size_t len;
  };
  const Case cases[] = {
      {"ascii", "a", U'a', 1},
      {"two bytes", "\xc3\xa9", U'\u00e9', 2},
      {"three bytes", "\xe2\x82\xac", U'\u20ac', 3},
      {"four bytes", "\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"highest code point", "\xf4\x8f\xbf\xbf", U'\U0010FFFF', 4},
      {"only the first sequence", "\xc3\xa9z", U'\u00e9', 2},
      {"empty", "", 0, 0},
      {"lone continuation byte", "\x80", 0, 0},
      {"overlong two bytes", "\xc1\xbf", 0, 0},
      {"overlong three bytes", "\xe0\x9f\xbf", 0, 0},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xf5\x80\x80\x80", 0, 0},
      {"truncated", "\xe2\x82", 0, 0},
      {"bad continuation", "\xe2\x28\xa1", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Rune r = DecodeUtf8Rune(c.in);
    EXPECT_EQ(r.len, c.len);
    if (c.len != 0) {
      EXPECT_EQ(r.cp, c.cp);
    }
  }
}

TEST(Utf8Test, InvalidBytesCountAsOneReplacementEach) {
  const std::string s = "a\xe2\x82\xac\xff\xe2\x82z";
  EXPECT_EQ(Utf8Length(s), 6u);
  EXPECT_EQ(Utf8Decode(s), (std::vector<char32_t>{U'a', U'\u20ac', 0xFFFD, 0xFFFD, 0xFFFD, U'z'}));
}

TEST(Utf8Test, EncodingRoundTripsEveryLength) {
  const std::vector<char32_t> cps = {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'};
  const std::string s = Utf8Encode(cps);
  EXPECT_EQ(s, "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf");
  EXPECT_EQ(Utf8Decode(s), cps);
}

TEST(JsonStringTest, EscapesByTheWritersChoices) {
  const JsonStringOptions engine;
  const JsonStringOptions logLine{.shortBackspaceFormFeed = false, .replaceInvalidUtf8 = true};
  struct Case {
    const char* name;
    std::string in;
    JsonStringOptions options;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", engine, R"("abc")"},
      {"quote and backslash", "a\"b\\c", engine, R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", engine, R"("\n\r\t")"},
      {"other controls", std::string("\x01\x1f\x00", 3), engine, R"("\u0001\u001f\u0000")"},
      {"engine writes \\b \\f short", "\b\f", engine, R"("\b\f")"},
      {"log lines write \\b \\f long", "\b\f", logLine, R"("\u0008\u000c")"},
      {"engine passes bytes through", "\xc3\xa9\xff", engine, "\"\xc3\xa9\xff\""},
      {"log lines replace invalid bytes", "\xc3\xa9\xff\xe2\x82", logLine,
       "\"\xc3\xa9\\ufffd\\ufffd\\ufffd\""},
      {"DEL is not a control", "\x7f", logLine, "\"\x7f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";
    AppendJsonString(out, c.in, c.options);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

}  // namespace
}  // namespace tester::text
