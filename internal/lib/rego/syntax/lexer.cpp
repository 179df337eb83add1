#include "internal/lib/rego/syntax/lexer.h"

#include <cctype>

#include "internal/lib/rego/value.h"

namespace tester::rego {

namespace {

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::size_t SkipTemplate(std::string_view s, std::size_t i, bool raw) {
  char close = raw ? '`' : '"';
  while (i < s.size()) {
    char c = s[i];
    if (!raw && c == '\\') {
      i += 2;
      continue;
    }
    if (raw && c == '\\' && i + 1 < s.size() && s[i + 1] == '{') {
      i += 2;
      continue;
    }
    if (c == close) return i;
    if (c == '{') {
      std::size_t end = SkipTemplateExpr(s, i + 1);
      if (end == std::string_view::npos) return end;
      i = end + 1;
      continue;
    }
    if (!raw && c == '\n') return std::string_view::npos;
    ++i;
  }
  return std::string_view::npos;
}

std::size_t SkipTemplateExpr(std::string_view s, std::size_t i) {
  int depth = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '$' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '`')) {
      std::size_t end = SkipTemplate(s, i + 2, s[i + 1] == '`');
      if (end == std::string_view::npos) return end;
      i = end + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
      if (i >= s.size()) return std::string_view::npos;
      ++i;
      continue;
    }
    if (c == '`') {
      std::size_t end = s.find('`', i + 1);
      if (end == std::string_view::npos) return end;
      i = end + 1;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth == 0) return i;
    ++i;
  }
  return std::string_view::npos;
}

errors::Result<std::vector<Token>> Lex(std::string_view file, std::string_view text) {
  std::vector<Token> out;
  std::size_t i = 0;
  int line = 1, col = 1;
  bool nl = false;
  auto fail = [&](int l, int c, const std::string& msg) -> errors::Result<std::vector<Token>> {
    return {{},
            errors::New(std::string(file) + ":" + std::to_string(l) + ":" + std::to_string(c) +
                        ": rego_parse_error: " + msg)};
  };
  auto advance = [&](std::size_t n) {
    for (std::size_t k = 0; k < n && i < text.size(); ++k) {
      if (text[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
      ++i;
    }
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '\n') {
      nl = true;
      advance(1);
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      advance(1);
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') advance(1);
      continue;
    }
    Token t;
    t.line = line;
    t.col = col;
    t.nlBefore = nl;
    nl = false;
    if (IdentStart(c)) {
      std::size_t j = i;
      while (j < text.size() && IdentChar(text[j])) ++j;
      t.kind = Tok::Ident;
      t.text = std::string(text.substr(i, j - i));
      advance(j - i);
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && i + 1 < text.size() &&
                std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                (out.empty() || out.back().kind == Tok::Punct))) {
      std::size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      if (j < text.size() && text[j] == '.' && j + 1 < text.size() &&
          std::isdigit(static_cast<unsigned char>(text[j + 1]))) {
        ++j;
        while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      }
      if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) {
          while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
          j = k;
        }
      }
      if (j < text.size() && IdentStart(text[j])) return fail(line, col, "invalid number");
      t.kind = Tok::Number;
      t.text = std::string(text.substr(i, j - i));
      if (t.text[0] == '.') t.text.insert(0, "0");
      advance(j - i);
    } else if (c == '$' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '`')) {
      bool raw = text[i + 1] == '`';
      std::size_t end = SkipTemplate(text, i + 2, raw);
      if (end == std::string_view::npos)
        return fail(t.line, t.col, "non-terminated template string");
      t.kind = Tok::Template;
      t.raw = raw;
      t.text = std::string(text.substr(i + 2, end - i - 2));
      advance(end + 1 - i);
    } else if (c == '"' || (c == '$' && i + 1 < text.size() && text[i + 1] == '"')) {
      bool tmpl = c == '$';
      if (tmpl) advance(1);
      advance(1);
      std::string s;
      bool closed = false;
      int depth = 0;
      while (i < text.size()) {
        char d = text[i];
        if (tmpl && depth > 0) {
          // Inside a template expression: copy through, minding nested strings and braces.
          if (d == '"') {
            s += d;
            advance(1);
            while (i < text.size() && text[i] != '"') {
              if (text[i] == '\\' && i + 1 < text.size()) {
                s += text[i];
                advance(1);
              }
              s += text[i];
              advance(1);
            }
            if (i < text.size()) {
              s += '"';
              advance(1);
            }
            continue;
          }
          if (d == '{') ++depth;
          if (d == '}') --depth;
          s += d;
          advance(1);
          continue;
        }
        if (tmpl && d == '{') {
          ++depth;
          s += d;
          advance(1);
          continue;
        }
        if (d == '\n') break;
        if (d == '"') {
          advance(1);
          closed = true;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= text.size()) break;
          char e = text[i + 1];
          if (tmpl) {
            // Keep escapes for the template parser, which also knows \{.
            s += d;
            s += e;
            advance(2);
            continue;
          }
          advance(2);
          switch (e) {
            case '"':
              s += '"';
              break;
            case '\\':
              s += '\\';
              break;
            case '/':
              s += '/';
              break;
            case 'b':
              s += '\b';
              break;
            case 'f':
              s += '\f';
              break;
            case 'n':
              s += '\n';
              break;
            case 'r':
              s += '\r';
              break;
            case 't':
              s += '\t';
              break;
            case 'u': {
              auto hex4 = [&](char32_t* cp) {
                if (i + 4 > text.size()) return false;
                char32_t v = 0;
                for (int k = 0; k < 4; ++k) {
                  int h = HexVal(text[i + static_cast<std::size_t>(k)]);
                  if (h < 0) return false;
                  v = v * 16 + static_cast<char32_t>(h);
                }
                advance(4);
                *cp = v;
                return true;
              };
              char32_t cp;
              if (!hex4(&cp)) return fail(t.line, t.col, "invalid escape in string");
              if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i] == '\\' &&
                  text[i + 1] == 'u') {
                advance(2);
                char32_t lo;
                if (!hex4(&lo)) return fail(t.line, t.col, "invalid escape in string");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              }
              Utf8Append(s, cp);
              break;
            }
            default:
              return fail(line, col, std::string("invalid escape sequence \\") + e);
          }
          continue;
        }
        s += d;
        advance(1);
      }
      if (!closed) return fail(t.line, t.col, "non-terminated string");
      t.kind = tmpl ? Tok::Template : Tok::String;
      t.text = std::move(s);
    } else if (c == '`' || (c == '$' && i + 1 < text.size() && text[i + 1] == '`')) {
      bool tmpl = c == '$';
      if (tmpl) advance(1);
      advance(1);
      std::size_t j = i;
      while (j < text.size() && text[j] != '`') ++j;
      if (j >= text.size()) return fail(t.line, t.col, "non-terminated raw string");
      t.kind = tmpl ? Tok::Template : Tok::String;
      t.raw = true;
      t.text = std::string(text.substr(i, j - i));
      advance(j - i + 1);
    } else {
      static const char* const kOps[] = {":=", "==", "!=", "<=", ">=", "[", "]", "{", "}",
                                         "(",  ")",  ",",  ";",  ".",  ":", "=", "<", ">",
                                         "+",  "-",  "*",  "/",  "%",  "&", "|"};
      bool found = false;
      for (const char* op : kOps) {
        std::string_view o(op);
        if (text.substr(i, o.size()) == o) {
          t.kind = Tok::Punct;
          t.text = std::string(o);
          advance(o.size());
          found = true;
          break;
        }
      }
      if (!found) return fail(line, col, std::string("unexpected character '") + c + "'");
    }
    out.push_back(std::move(t));
  }
  Token end;
  end.kind = Tok::End;
  end.line = line;
  end.col = col;
  end.nlBefore = true;
  out.push_back(end);
  return {std::move(out), nullptr};
}

}  // namespace tester::rego
