#include "internal/lib/rego/builtins/graphql/lexer.h"

#include <algorithm>
#include <vector>

#include "internal/lib/text/utf8.h"

namespace tester::rego::bi::graphql {

namespace {

bool IsNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a block string from its raw text (section 2.9.4, BlockStringValue): the
// common indentation of the lines after the first removed, and blank first and last lines.
std::string BlockStringValue(const std::string& raw) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r' || raw[i] == '\n') {
      lines.push_back(current);
      current.clear();
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      current += raw[i];
    }
  }
  lines.push_back(current);
  auto indentOf = [](const std::string& l) {
    std::size_t n = 0;
    while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
    return n;
  };
  std::size_t common = std::string::npos;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t indent = indentOf(lines[i]);
    if (indent < lines[i].size() && indent < common) common = indent;
  }
  if (common != std::string::npos) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      lines[i] = lines[i].size() >= common ? lines[i].substr(common) : "";
    }
  }
  auto blank = [&](const std::string& l) { return indentOf(l) == l.size(); };
  std::size_t first = 0, last = lines.size();
  while (first < last && blank(lines[first])) ++first;
  while (last > first && blank(lines[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string KindText(TokenKind kind) {
  switch (kind) {
    case TokenKind::Invalid: return "<Invalid>";
    case TokenKind::End: return "<EOF>";
    case TokenKind::Bang: return "!";
    case TokenKind::Dollar: return "$";
    case TokenKind::Amp: return "&";
    case TokenKind::ParenL: return "(";
    case TokenKind::ParenR: return ")";
    case TokenKind::Spread: return "...";
    case TokenKind::Colon: return ":";
    case TokenKind::Equals: return "=";
    case TokenKind::At: return "@";
    case TokenKind::BracketL: return "[";
    case TokenKind::BracketR: return "]";
    case TokenKind::BraceL: return "{";
    case TokenKind::Pipe: return "|";
    case TokenKind::BraceR: return "}";
    case TokenKind::Name: return "Name";
    case TokenKind::Int: return "Int";
    case TokenKind::Float: return "Float";
    case TokenKind::String: return "String";
    case TokenKind::BlockString: return "BlockString";
  }
  return "<Invalid>";
}

std::string TokenText(const Token& token) {
  switch (token.kind) {
    case TokenKind::Name:
    case TokenKind::Int:
    case TokenKind::Float:
    case TokenKind::String:
    case TokenKind::BlockString:
      return KindText(token.kind) + " \"" + token.value + "\"";
    default:
      return KindText(token.kind);
  }
}

Token Lexer::make(TokenKind kind, std::string value) const {
  Token t;
  t.kind = kind;
  t.value = std::move(value);
  t.line = tokLine_;
  t.column = tokColumn_;
  return t;
}

Token Lexer::invalid() {
  failed_ = true;
  Token t;
  t.kind = TokenKind::Invalid;
  t.line = line_;
  t.column = column_;
  return t;
}

void Lexer::advance(std::size_t bytes) {
  for (std::size_t end = std::min(pos_ + bytes, src_.size()); pos_ < end; ++pos_) {
    if ((static_cast<unsigned char>(src_[pos_]) & 0xC0) != 0x80) ++column_;  // a character's start
  }
}

void Lexer::newline(std::size_t bytes) {
  pos_ += bytes;
  ++line_;
  column_ = 1;
}

void Lexer::skipIgnored() {
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == ' ' || c == '\t' || c == ',') {
      advance(1);
    } else if (c == '\n') {
      newline(1);
    } else if (c == '\r') {
      newline(pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n' ? 2 : 1);
    } else if (c == '#') {
      while (pos_ < src_.size() && src_[pos_] != '\n' && src_[pos_] != '\r') advance(1);
    } else if (src_.substr(pos_, 3) == "\xEF\xBB\xBF") {
      advance(3);
    } else {
      return;
    }
  }
}

Token Lexer::Next() {
  if (failed_) return invalid();
  skipIgnored();
  tokLine_ = line_;
  tokColumn_ = column_;
  if (pos_ >= src_.size()) return make(TokenKind::End);
  const char c = src_[pos_];
  auto punct = [&](TokenKind k) {
    advance(1);
    return make(k);
  };
  switch (c) {
    case '!': return punct(TokenKind::Bang);
    case '$': return punct(TokenKind::Dollar);
    case '&': return punct(TokenKind::Amp);
    case '(': return punct(TokenKind::ParenL);
    case ')': return punct(TokenKind::ParenR);
    case ':': return punct(TokenKind::Colon);
    case '=': return punct(TokenKind::Equals);
    case '@': return punct(TokenKind::At);
    case '[': return punct(TokenKind::BracketL);
    case ']': return punct(TokenKind::BracketR);
    case '{': return punct(TokenKind::BraceL);
    case '|': return punct(TokenKind::Pipe);
    case '}': return punct(TokenKind::BraceR);
    case '.':
      if (src_.substr(pos_, 3) == "...") {
        advance(3);
        return make(TokenKind::Spread);
      }
      return invalid();
    case '"':
      // A string is placed where its content starts, as the built-ins' messages place it.
      if (src_.substr(pos_, 3) == "\"\"\"") {
        tokColumn_ += 3;
        return readBlockString();
      }
      tokColumn_ += 1;
      return readString();
    default:
      break;
  }
  if (IsNameStart(c)) {
    const std::size_t start = pos_;
    while (pos_ < src_.size() && IsNameChar(src_[pos_])) advance(1);
    return make(TokenKind::Name, std::string(src_.substr(start, pos_ - start)));
  }
  if (c == '-' || IsDigit(c)) return readNumber();
  return invalid();
}

Token Lexer::readNumber() {
  const std::size_t start = pos_;
  bool isFloat = false;
  if (src_[pos_] == '-') advance(1);
  auto digits = [&]() {
    const std::size_t from = pos_;
    while (pos_ < src_.size() && IsDigit(src_[pos_])) advance(1);
    return pos_ > from;
  };
  if (pos_ < src_.size() && src_[pos_] == '0') {
    advance(1);
    if (pos_ < src_.size() && IsDigit(src_[pos_])) return invalid();
  } else if (!digits()) {
    return invalid();
  }
  if (pos_ < src_.size() && src_[pos_] == '.') {
    isFloat = true;
    advance(1);
    if (!digits()) return invalid();
  }
  if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
    isFloat = true;
    advance(1);
    if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) advance(1);
    if (!digits()) return invalid();
  }
  if (pos_ < src_.size() && (IsNameStart(src_[pos_]) || src_[pos_] == '.')) return invalid();
  return make(isFloat ? TokenKind::Float : TokenKind::Int,
              std::string(src_.substr(start, pos_ - start)));
}

Token Lexer::readString() {
  advance(1);  // the opening quote
  std::string value;
  while (pos_ < src_.size()) {
    const char c = src_[pos_];
    if (c == '"') {
      advance(1);
      return make(TokenKind::String, std::move(value));
    }
    if (c == '\n' || c == '\r') return invalid();
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return invalid();
    if (c != '\\') {
      value += c;
      advance(1);
      continue;
    }
    if (pos_ + 1 >= src_.size()) return invalid();
    const char e = src_[pos_ + 1];
    switch (e) {
      case '"': value += '"'; break;
      case '\\': value += '\\'; break;
      case '/': value += '/'; break;
      case 'b': value += '\b'; break;
      case 'f': value += '\f'; break;
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case 'u': {
        // Four hex digits; a surrogate pair is two escapes, a lone surrogate no character.
        auto hex4 = [&](std::size_t at) -> long {
          if (at + 6 > src_.size() || src_[at] != '\\' || src_[at + 1] != 'u') return -1;
          long cp = 0;
          for (std::size_t i = 2; i < 6; ++i) {
            const int h = HexValue(src_[at + i]);
            if (h < 0) return -1;
            cp = cp * 16 + h;
          }
          return cp;
        };
        const long first = hex4(pos_);
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return invalid();
        if (first >= 0xD800 && first <= 0xDBFF) {
          const long second = hex4(pos_ + 6);
          if (second < 0xDC00 || second > 0xDFFF) return invalid();
          text::Utf8Append(value, 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) +
                                      (static_cast<char32_t>(second) - 0xDC00));
          advance(12);
          continue;
        }
        text::Utf8Append(value, static_cast<char32_t>(first));
        advance(6);
        continue;
      }
      default:
        return invalid();
    }
    advance(2);
  }
  return invalid();
}

Token Lexer::readBlockString() {
  advance(3);
  std::string raw;
  while (pos_ < src_.size()) {
    if (src_.substr(pos_, 3) == "\"\"\"") {
      advance(3);
      return make(TokenKind::BlockString, BlockStringValue(raw));
    }
    if (src_.substr(pos_, 4) == "\\\"\"\"") {
      raw += "\"\"\"";
      advance(4);
      continue;
    }
    const char c = src_[pos_];
    if (c == '\n') {
      raw += c;
      newline(1);
    } else if (c == '\r') {
      const bool crlf = pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n';
      raw += crlf ? "\r\n" : "\r";
      newline(crlf ? 2 : 1);
    } else {
      raw += c;
      advance(1);
    }
  }
  return invalid();
}

}  // namespace tester::rego::bi::graphql
