// JSON string literals: a string's text quoted and escaped.
//
// Quotes and backslashes are escaped, \n \r \t written short, the other control characters
// below U+0020 as \u00XX (lower-case hex). Two choices differ between the writers of this
// code base, and each keeps its own: whether backspace and form feed are written short
// (\b \f, as the policy engine does) or as \u0008 \u000c (as the log lines do), and whether
// bytes that are not valid UTF-8 pass through unchanged (the engine: its strings are byte
// strings) or become \ufffd each (the log lines: every line must be valid JSON).
//
// Thread-safe: plain functions of their arguments.
#pragma once

#include <string>
#include <string_view>

namespace tester::text {

struct JsonStringOptions {
  bool shortBackspaceFormFeed = true;  // \b \f rather than \u0008 \u000c
  bool replaceInvalidUtf8 = false;     // each invalid byte becomes \ufffd
};

// AppendJsonString appends s to out as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, std::string_view s, const JsonStringOptions& options = {});

}  // namespace tester::text
