// Parser of ".env" files (dotenv syntax) and the Go-style quoting that the loader's
// messages use.
//
// Pure functions: text in, pairs or an error out. Nothing here reads or changes the
// process environment. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/errors/errors.h"

namespace tester::config {

// One statement of a ".env" file.
struct EnvPair {
  std::string name;
  std::string value;

  friend bool operator==(const EnvPair&, const EnvPair&) = default;
};

// ParseDotenv reads a whole ".env" text. The pairs come in the order in which their names
// first appear; a name given twice holds its later value. References ("$NAME", "${NAME}")
// resolve against the earlier statements of the same text only.
//
// A statement without "=" or ":" at the very end of the text gives a pair with an empty
// name; the caller refuses it when it sets the pair.
//
// A leading UTF-8 byte order mark is skipped. Time and memory grow linearly with the text,
// and references may add at most 1 MiB to a value and 64 MiB to all values together.
//
// Errors (plain, made with errors::New); a text quoted from the file is at most 80 bytes of
// one line, followed by "..." where it was cut:
//   "unexpected character %q in variable name near %q"  (the character, the rest of the line
//                                                         from the statement's start)
//   "unterminated quoted value %s"                      (the value up to the end of its line)
//   "value of %q grows past 1048576 bytes through references"
//   "references add more than 67108864 bytes to the values in all, at %q"
errors::Result<std::vector<EnvPair>> ParseDotenv(std::string_view text);

// Quote gives s in double quotes with backslash escapes, as Go's strconv.Quote: printable
// UTF-8 stays as it is; invalid UTF-8 bytes print as \xhh, other non-printable runes as
// \uhhhh or \Uhhhhhhhh.
std::string Quote(std::string_view s);

// QuoteRune gives r in single quotes with the same escapes, as Go's strconv.QuoteRune.
std::string QuoteRune(char32_t r);

}  // namespace tester::config
