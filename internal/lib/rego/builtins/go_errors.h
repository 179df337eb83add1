// The texts of errors that policies compare, where our libraries word a failure differently
// from the reference implementation (written in Go): RE2's parse errors and the position of
// bad base64 data. Every such translation lives here, each with its case table in
// go_errors_test.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}  // namespace re2

namespace tester::rego::bi {

// "error parsing regexp: missing closing ]: `[`" for a pattern RE2 could not parse.
std::string GoRegexpError(const re2::RE2& re);

// Where standard, padded base64 stops being valid, as the reference counts it (line breaks
// are skipped; a missing or wrong padding is reported at its own position); npos when the
// text is valid base64.
std::size_t GoBase64CorruptAt(std::string_view in, const char* alphabet);

// "illegal base64 data at input byte N".
std::string GoBase64Error(std::size_t at);

}  // namespace tester::rego::bi
