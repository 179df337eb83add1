// Fuzz target for the ".env" parser and the Go-style quoting helpers.
//
// Besides crashes and sanitizer reports it checks what the header promises:
//   - names hold only name characters (no "=", ":", "#", NUL or line break), are unique,
//     and carry no blank at either end;
//   - the errors are the documented messages, and quote only a short part of the text;
//   - Quote(s) is a double-quoted text of printable UTF-8 and escapes that reads back as s;
//   - QuoteRune(r) is a single-quoted text that reads back as r (U+FFFD for an invalid r).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/lib/config/dotenv.h"
#include "internal/lib/text/utf8.h"

namespace {

using tester::config::EnvPair;
using tester::config::ParseDotenv;
using tester::config::Quote;
using tester::config::QuoteRune;

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "property broken: %s\ninput: %s\n", what, Quote(input).c_str());
  std::abort();
}

std::optional<std::uint32_t> Hex(std::string_view s) {
  std::uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Reads back a text made by Quote or QuoteRune (the quote character is q): the bytes it
// stands for, or nothing when it is not such a text. Independent of the code under test.
std::optional<std::string> Unquote(std::string_view s, char q) {
  if (s.size() < 2 || s.front() != q || s.back() != q) return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;  // control bytes are always escaped
    if (s[i] == q) return std::nullopt;              // so is the quote
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    const char e = s[i];
    size_t digits = 0;
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        if (e == q) {
          out += e;
          continue;
        }
        return std::nullopt;
    }
    if (s.size() - i - 1 < digits) return std::nullopt;
    auto v = Hex(s.substr(i + 1, digits));
    if (!v) return std::nullopt;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      tester::text::Utf8Append(out, static_cast<char32_t>(*v));
    }
    i += digits;
  }
  return out;
}

// The whole of s is well-formed UTF-8 (RFC 3629).
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i - 1 < n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += n + 1;
  }
  return true;
}

// Latin-1 letters, numbers and blanks, "_" and ".": what the parser lets into a name.
bool NameByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  if (c == '_' || c == '.' || c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r') {
    return true;
  }
  if (c < 0x80) return false;
  switch (c) {
    case 0x85:
    case 0xA0:  // blanks
    case 0xAA:
    case 0xB5:
    case 0xBA:
    case 0xB2:
    case 0xB3:
    case 0xB9:
    case 0xBC:
    case 0xBD:
    case 0xBE:
      return true;
    default:
      return c >= 0xC0 && c != 0xD7 && c != 0xF7;
  }
}

bool Blank(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}

void CheckQuote(std::string_view s, std::string_view input) {
  const std::string q = Quote(s);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"')
    Fail("Quote: not in double quotes", input);
  if (!ValidUtf8(q)) Fail("Quote: output is not valid UTF-8", input);
  auto back = Unquote(q, '"');
  if (!back) Fail("Quote: output is not a Go-quoted text", input);
  if (*back != s) Fail("Quote: output does not read back as its input", input);
}

void CheckQuoteRune(char32_t r, std::string_view input) {
  const std::string q = QuoteRune(r);
  if (q.size() < 3 || q.front() != '\'' || q.back() != '\'') {
    Fail("QuoteRune: not in single quotes", input);
  }
  if (!ValidUtf8(q)) Fail("QuoteRune: output is not valid UTF-8", input);
  const bool valid = r <= 0x10FFFF && (r < 0xD800 || r > 0xDFFF);
  std::string want;
  tester::text::Utf8Append(want, valid ? r : 0xFFFD);
  auto back = Unquote(q, '\'');
  if (!back) Fail("QuoteRune: output is not a Go-quoted rune", input);
  if (*back != want) Fail("QuoteRune: output does not read back as its rune", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size > 16 * 1024) return -1;  // keep each run short; longer texts find nothing new
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [pairs, err] = ParseDotenv(text);
  if (err) {
    const std::string msg = err.Text();
    if (!msg.starts_with("unexpected character '") &&
        !msg.starts_with("unterminated quoted value ") && !msg.starts_with("value of \"") &&
        !msg.starts_with("references add more than ")) {
      Fail("ParseDotenv: undocumented error message", text);
    }
    // At most 80 bytes of the file, escaped (up to 10 bytes for each), with a name or a
    // character and the fixed words around them; never the rest of a long file.
    if (msg.size() > 80 * 10 + 2 * 512 + 100) Fail("ParseDotenv: error message too long", text);
    if (!pairs.empty()) Fail("ParseDotenv: pairs next to an error", text);
  } else {
    std::set<std::string_view> names;
    for (const EnvPair& p : pairs) {
      if (!names.insert(p.name).second) Fail("ParseDotenv: a name appears twice", text);
      for (char c : p.name) {
        if (!NameByte(static_cast<unsigned char>(c))) {
          Fail("ParseDotenv: a name holds a character no name may have", text);
        }
      }
      if (!p.name.empty() && (Blank(static_cast<unsigned char>(p.name.front())) ||
                              Blank(static_cast<unsigned char>(p.name.back())))) {
        Fail("ParseDotenv: a name starts or ends with a blank", text);
      }
    }
    // Deterministic, and pure: a second run reads the same pairs.
    auto again = ParseDotenv(text);
    if (again.err || again.value != pairs) Fail("ParseDotenv: second run differs", text);
  }

  CheckQuote(text.substr(0, 512), text);
  if (size >= 4) {
    char32_t r = 0;
    for (size_t i = 0; i < 4; ++i) r = (r << 8) | data[i];
    CheckQuoteRune(r, text);
    CheckQuoteRune(r & 0x1FFFFF, text);
  }
  return 0;
}
