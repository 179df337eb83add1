#include "internal/lib/rego/builtins/go_errors.h"

#include <re2/re2.h>

#include <cstring>
#include <utility>

namespace tester::rego::bi {

std::string GoRegexpError(const re2::RE2& re) {
  // RE2's error codes in the reference's words.
  static const std::pair<re2::RE2::ErrorCode, const char*> kTexts[] = {
      {re2::RE2::ErrorBadEscape, "invalid escape sequence"},
      {re2::RE2::ErrorBadCharClass, "invalid character class"},
      {re2::RE2::ErrorBadCharRange, "invalid character class range"},
      {re2::RE2::ErrorMissingBracket, "missing closing ]"},
      {re2::RE2::ErrorMissingParen, "missing closing )"},
      {re2::RE2::ErrorUnexpectedParen, "unexpected )"},
      {re2::RE2::ErrorTrailingBackslash, "trailing backslash at end of expression"},
      {re2::RE2::ErrorRepeatArgument, "missing argument to repetition operator"},
      {re2::RE2::ErrorRepeatSize, "invalid repeat count"},
      {re2::RE2::ErrorRepeatOp, "invalid nested repetition operator"},
      {re2::RE2::ErrorBadPerlOp, "invalid or unsupported Perl syntax"},
      {re2::RE2::ErrorBadUTF8, "invalid UTF-8"},
      {re2::RE2::ErrorBadNamedCapture, "invalid named capture"},
      {re2::RE2::ErrorPatternTooLarge, "expression too large"},
  };
  for (const auto& [code, text] : kTexts) {
    if (re.error_code() == code) {
      return "error parsing regexp: " + std::string(text) + ": `" + re.error_arg() + "`";
    }
  }
  return "error parsing regexp: " + re.error();
}

std::size_t GoBase64CorruptAt(std::string_view in, const char* alphabet) {
  auto valid = [&](char c) { return c != '\0' && std::strchr(alphabet, c) != nullptr; };
  auto newline = [](char c) { return c == '\n' || c == '\r'; };
  std::size_t si = 0;
  while (true) {
    // One quantum of four characters.
    int j = 0;
    for (; j < 4; ++j) {
      if (si == in.size()) {
        if (j == 0) return std::string_view::npos;
        return si - static_cast<std::size_t>(j);  // an incomplete quantum: padding is missing
      }
      char c = in[si++];
      if (valid(c)) continue;
      if (newline(c)) {
        --j;
        continue;
      }
      if (c != '=') return si - 1;
      // Padding: only after two or three characters of the quantum.
      if (j < 2) return si - 1;
      if (j == 2) {
        while (si < in.size() && newline(in[si])) ++si;
        if (si == in.size()) return in.size();
        if (in[si] != '=') return si - 1;
        ++si;
      }
      while (si < in.size() && newline(in[si])) ++si;
      if (si < in.size()) return si;  // something after the padding
      return std::string_view::npos;
    }
  }
}

std::string GoBase64Error(std::size_t at) {
  return "illegal base64 data at input byte " + std::to_string(at);
}

}  // namespace tester::rego::bi
