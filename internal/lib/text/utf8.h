// UTF-8: decoding one sequence, counting and splitting strings into code points, encoding.
//
// Valid means RFC 3629: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above
// U+10FFFF. Where a whole string is read, each byte that does not start a valid sequence
// counts as one code point, U+FFFD, so that any byte string can be read. Encoding writes
// whatever code point it is given (callers pass valid ones).
//
// Thread-safe: plain functions of their arguments.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tester::text {

// One decoded sequence: its code point and its length in bytes, 0 when invalid.
struct Utf8Rune {
  char32_t cp = 0;
  std::size_t len = 0;
};

// DecodeUtf8Rune decodes the sequence at the start of s; {0, 0} when s is empty or does not
// start with a valid sequence.
Utf8Rune DecodeUtf8Rune(std::string_view s);

// Utf8Length is the number of code points of s, invalid bytes one each.
std::size_t Utf8Length(std::string_view s);

// Utf8Decode returns the code points of s, invalid bytes as U+FFFD one each.
std::vector<char32_t> Utf8Decode(std::string_view s);

// Utf8Append appends the UTF-8 encoding of cp to out.
void Utf8Append(std::string& out, char32_t cp);

// Utf8Encode returns the UTF-8 encoding of cps.
std::string Utf8Encode(std::span<const char32_t> cps);

}  // namespace tester::text
