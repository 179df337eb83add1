#include "internal/lib/config/dotenv.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "internal/lib/text/utf8.h"

namespace tester::config {
namespace {

// The parser works on bytes; a byte's class is that of the Latin-1 code point it stands
// for, so 0x85 (NEL) and 0xA0 (no-break space) count as blank and 0xC0..0xFF as letters.

// Unicode White_Space within Latin-1.
bool isUnicodeSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0;
}

// Blank space inside a line: every Unicode space except the line feed.
bool isSpace(unsigned char c) { return c != '\n' && isUnicodeSpace(c); }

// Unicode letters and numbers within Latin-1.
bool isLetterOrNumber(unsigned char c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  switch (c) {
    case 0xAA:
    case 0xB5:
    case 0xBA:  // letters
    case 0xB2:
    case 0xB3:
    case 0xB9:
    case 0xBC:
    case 0xBD:
    case 0xBE:  // numbers
      return true;
    default:
      return c >= 0xC0 && c != 0xD7 && c != 0xF7;
  }
}

bool isNameByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trimLeft(std::string_view s, bool (*blank)(unsigned char)) {
  size_t i = 0;
  while (i < s.size() && blank(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

std::string_view trimRight(std::string_view s, bool (*blank)(unsigned char)) {
  size_t n = s.size();
  while (n > 0 && blank(static_cast<unsigned char>(s[n - 1]))) --n;
  return s.substr(0, n);
}

// ---- Go-style quoting ----

struct PrintRange {
  char32_t lo;
  char32_t hi;
};

// Code points that Go's strconv.IsPrint accepts: categories L, M, N, P, S and U+0020.
constexpr PrintRange kPrintable[] = {
#include "internal/lib/config/printable_ranges.inc"
};

bool isPrint(char32_t r) {
  const auto* it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                                    [](char32_t v, const PrintRange& p) { return v < p.lo; });
  return it != std::begin(kPrintable) && r <= (it - 1)->hi;
}

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

bool validRune(char32_t r) { return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF); }

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrint(r)) {
    text::Utf8Append(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (!validRune(r)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

// ---- limits ----

// References can grow a file's values without bound (each "A=${A}${A}" doubles A), so what
// they produce is capped: per value, and in all.
constexpr size_t kMaxValueBytes = 1 << 20;
constexpr size_t kMaxAddedBytes = 64 << 20;

// Messages quote at most this much of the text at fault, which may hold secrets.
constexpr size_t kMaxQuotedBytes = 80;

// The first n bytes of s or fewer, not cutting a UTF-8 sequence in two.
std::string_view cutAtRune(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  return s.substr(0, end);
}

// The rest of the line that starts src, with its line feed, cut to kMaxQuotedBytes; "..."
// after the text marks a cut.
struct Excerpt {
  std::string_view text;
  bool cut;
};
Excerpt excerpt(std::string_view src) {
  const size_t newline = src.find('\n');
  const std::string_view line = newline == std::string_view::npos ? src : src.substr(0, newline + 1);
  const std::string_view text = cutAtRune(line, kMaxQuotedBytes);
  return {text, text.size() < line.size()};
}

// ---- values ----

// Pairs seen so far, in first-seen order, with an index by name.
class PairList {
 public:
  void Set(std::string name, std::string value) {
    auto [it, added] = index_.try_emplace(name, pairs_.size());
    if (added) {
      pairs_.push_back({std::move(name), std::move(value)});
    } else {
      pairs_[it->second].value = std::move(value);
    }
  }
  const std::string* Get(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &pairs_[it->second].value;
  }
  std::vector<EnvPair> Take() && { return std::move(pairs_); }

 private:
  std::vector<EnvPair> pairs_;
  std::unordered_map<std::string, size_t> index_;
};

// Escapes inside double quotes. First "\n" and "\r" become a line feed and a carriage
// return (other backslash pairs stay); then a backslash before anything but "$" gives way
// to the byte after it, so that "\$" survives for the reference step.
std::string expandEscapes(std::string_view s) {
  std::string first;
  first.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != '\n') {
      const char next = s[i + 1];
      if (next == 'n') {
        first += '\n';
      } else if (next == 'r') {
        first += '\r';
      } else {
        first += '\\';
        first += next;
      }
      ++i;
    } else {
      first += s[i];
    }
  }
  std::string out;
  out.reserve(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] == '\\' && i + 1 < first.size() && first[i + 1] != '$') ++i;
    out += first[i];
  }
  return out;
}

// What references have added to the values so far.
struct Growth {
  size_t added = 0;
  bool pastTotal = false;  // the limit in all was reached, rather than the one per value
};

// Replaces references: each leftmost match of `\\?\$\(?\{?[A-Z0-9_]*\}?` (every part but the
// "$" optional and greedy). "\$..." loses its backslash and stays unexpanded; a match with a
// name becomes that name's value among the earlier pairs, or nothing; "$" with no name
// stays as it is. Nothing when the value or the growth in all would pass its limit.
std::optional<std::string> expandVariables(std::string_view s, const PairList& seen,
                                           Growth& growth) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const bool escaped = s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$';
    if (!escaped && s[i] != '$') {
      out += s[i++];
      continue;
    }
    const size_t start = i;
    size_t j = escaped ? i + 2 : i + 1;
    if (j < s.size() && s[j] == '(') ++j;
    if (j < s.size() && s[j] == '{') ++j;
    const size_t nameStart = j;
    while (j < s.size() && isNameByte(static_cast<unsigned char>(s[j]))) ++j;
    const std::string_view name = s.substr(nameStart, j - nameStart);
    if (j < s.size() && s[j] == '}') ++j;
    if (escaped) {
      out += s.substr(start + 1, j - start - 1);
    } else if (!name.empty()) {
      if (const std::string* value = seen.Get(std::string(name))) {
        if (value->size() > kMaxAddedBytes - growth.added) {
          growth.pastTotal = true;
          return std::nullopt;
        }
        if (out.size() + value->size() > kMaxValueBytes) return std::nullopt;
        growth.added += value->size();
        out += *value;
      }
    } else {
      out += s.substr(start, j - start);
    }
    i = j;
  }
  if (out.size() > kMaxValueBytes) return std::nullopt;
  return out;
}

errors::Err tooLong(std::string_view name, const Growth& growth) {
  if (growth.pastTotal) {
    return errors::New("references add more than " + std::to_string(kMaxAddedBytes) +
                       " bytes to the values in all, at " + Quote(name));
  }
  return errors::New("value of " + Quote(name) + " grows past " + std::to_string(kMaxValueBytes) +
                     " bytes through references");
}

struct Value {
  std::string value;
  std::string_view rest;
};

// Reads the value of name that starts at v (already trimmed on the left).
errors::Result<Value> parseValue(std::string_view name, std::string_view v, const PairList& seen,
                                 Growth& growth) {
  if (v.empty()) return {{"", v}, nullptr};
  const char quote = v[0];
  if (quote == '"' || quote == '\'') {
    size_t end = 1;
    while (end < v.size() && !(v[end] == quote && v[end - 1] != '\\')) ++end;
    if (end == v.size()) {
      const std::string_view line = v.substr(0, v.find('\n'));
      const std::string_view shown = cutAtRune(line, kMaxQuotedBytes);
      return {{},
              errors::New("unterminated quoted value " + std::string(shown) +
                          (shown.size() < line.size() ? "..." : ""))};
    }
    std::string_view raw = v.substr(0, end);
    raw = raw.substr(0, raw.find_last_not_of(quote) + 1);
    raw = raw.substr(std::min(raw.find_first_not_of(quote), raw.size()));
    if (quote == '\'') return {{std::string(raw), v.substr(end + 1)}, nullptr};
    std::optional<std::string> value = expandVariables(expandEscapes(raw), seen, growth);
    if (!value) return {{}, tooLong(name, growth)};
    return {{std::move(*value), v.substr(end + 1)}, nullptr};
  }
  const size_t endOfLine = std::min(v.find_first_of("\n\r"), v.size());
  const std::string_view line = v.substr(0, endOfLine);
  size_t endOfVar = line.size();
  for (size_t i = line.size(); i-- > 1;) {
    if (line[i] == '#' && isSpace(static_cast<unsigned char>(line[i - 1]))) {
      endOfVar = i;
      break;
    }
  }
  const std::string_view text = trimRight(trimLeft(line.substr(0, endOfVar), isSpace), isSpace);
  std::optional<std::string> value = expandVariables(text, seen, growth);
  if (!value) return {{}, tooLong(name, growth)};
  return {{std::move(*value), v.substr(endOfLine)}, nullptr};
}

struct Key {
  std::string name;
  std::string_view valueStart;  // the rest after "=" or ":", trimmed on the left
};

// Reads the name of the statement that starts at src.
errors::Result<Key> parseKey(std::string_view src) {
  src = trimLeft(src, isSpace);
  constexpr std::string_view kExport = "export";
  if (src.size() > kExport.size() && src.starts_with(kExport) &&
      isSpace(static_cast<unsigned char>(src[kExport.size()]))) {
    src = trimLeft(src.substr(kExport.size()), isSpace);
  }
  std::string_view name;
  size_t valueOffset = 0;  // without "=" or ":" the whole statement is the value
  for (size_t i = 0; i < src.size(); ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    if (c == '=' || c == ':') {
      name = src.substr(0, i);
      valueOffset = i + 1;
      break;
    }
    if (isSpace(c) || c == '_' || c == '.' || isLetterOrNumber(c)) continue;
    const Excerpt near = excerpt(src);
    return {{},
            errors::New("unexpected character " + QuoteRune(c) + " in variable name near " +
                        Quote(near.text) + (near.cut ? "..." : ""))};
  }
  return {
      {std::string(trimRight(name, isUnicodeSpace)), trimLeft(src.substr(valueOffset), isSpace)},
      nullptr};
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    if (const text::Utf8Rune rune = text::DecodeUtf8Rune(s); rune.len != 0) {
      appendEscapedRune(out, rune.cp, '"');
      s.remove_prefix(rune.len);
    } else {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
    }
  }
  out += '"';
  return out;
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  appendEscapedRune(out, validRune(r) ? r : 0xFFFD, '\'');
  out += '\'';
  return out;
}

errors::Result<std::vector<EnvPair>> ParseDotenv(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }

  PairList pairs;
  Growth growth;
  std::string_view rest = normalized;
  while (true) {
    rest = trimLeft(rest, isUnicodeSpace);
    if (rest.empty()) break;
    if (rest[0] == '#') {
      const size_t newline = rest.find('\n');
      if (newline == std::string_view::npos) break;
      rest.remove_prefix(newline);
      continue;
    }
    auto key = parseKey(rest);
    if (key.err) return {{}, key.err};
    auto value = parseValue(key.value.name, key.value.valueStart, pairs, growth);
    if (value.err) return {{}, value.err};
    pairs.Set(std::move(key.value.name), std::move(value.value.value));
    rest = value.value.rest;
  }
  return {std::move(pairs).Take(), nullptr};
}

}  // namespace tester::config
