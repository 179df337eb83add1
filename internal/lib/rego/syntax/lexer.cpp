/*
 * Turns Rego text into tokens in one forward pass that stops at the first error. The main loop
 * skips blanks and comments, picks a lexing method by the character at the cursor, and closes the
 * list with an End token. The lexing methods share the cursor, line and column, which move
 * together through a single helper so that positions stay right across line breaks. Template
 * strings are not decoded: two scanners that call each other, and use no lexer state, find where a
 * template ends, so they also work on a piece of text alone.
 */
#include "internal/lib/rego/syntax/lexer.h"

#include <cctype>

#include "internal/lib/rego/errors.h"
#include "internal/lib/rego/value.h"

namespace tester::rego {

namespace {

// The cast matters: the <cctype> functions are undefined for negative values, which a plain char
// can hold for bytes above 127.
bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Gives -1 for a character that is no hex digit, which hex4 tests for.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A brace starts an expression that may hold quotes of its own, so it is skipped as a whole: in
// $"a {f("b")} c" the quotes round b do not end the template.
std::size_t SkipTemplate(std::string_view s, std::size_t i, bool raw) {
  char close = raw ? '`' : '"';
  while (i < s.size()) {
    char c = s[i];
    if (!raw && c == '\\') {
      // The step may pass the end of the text; the loop then stops and the result is npos.
      i += 2;
      continue;
    }
    // In a raw template a backslash escapes only an opening brace; before anything else it is an
    // ordinary character.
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
    // Only a break in the literal part ends the search here; one inside braces has been passed by
    // SkipTemplateExpr.
    if (!raw && c == '\n') return std::string_view::npos;
    ++i;
  }
  return std::string_view::npos;
}

std::size_t SkipTemplateExpr(std::string_view s, std::size_t i) {
  // Starts at 1 for the brace the caller has already passed. In "{x}}" the count goes 2, 1, 0, and
  // the index of the last brace is returned.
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
      // Braces inside strings must not be counted. An escape steps over two characters, so an
      // escaped quote does not close the string.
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

namespace {

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)); }

// One pass over a text: each lex* method reads one token that starts at the cursor.
class Lexer {
 public:
  // Keeps views only, so both texts must outlive the lexer; the tokens hold their own copies.
  Lexer(std::string_view file, std::string_view text) : file_(file), text_(text) {}

  errors::Result<std::vector<Token>> run() {
    std::vector<Token> out;
    while (skipSpaceAndComments()) {
      Token t;
      // The position is taken before lexing, since the lexing methods move the cursor.
      t.line = line_;
      t.col = col_;
      t.nlBefore = nl_;
      // Cleared once handed over, so that a break marks just the first token after it.
      nl_ = false;
      char c = text_[i_];
      errors::Err err;
      if (IdentStart(c)) {
        lexIdent(t);
      } else if (IsDigit(c) || (c == '.' && IsDigit(at(i_ + 1)) &&
                                (out.empty() || out.back().kind == Tok::Punct))) {
        // A leading dot starts a number only at the beginning or after punctuation: "= .5" gives
        // one number, while "a.5" gives a name, a dot and 5.
        err = lexNumber(t);
      } else if (c == '$' && (at(i_ + 1) == '"' || at(i_ + 1) == '`')) {
        err = lexTemplate(t);
      } else if (c == '"') {
        err = lexString(t);
      } else if (c == '`') {
        err = lexRawString(t);
      } else {
        err = lexPunct(t);
      }
      if (err) return {{}, err};
      out.push_back(std::move(t));
    }
    Token end;
    end.kind = Tok::End;
    end.line = line_;
    end.col = col_;
    // The end counts as a line break, so it can close an expression as a new line does.
    end.nlBefore = true;
    out.push_back(end);
    return {std::move(out), nullptr};
  }

 private:
  // The character at j, or NUL past the end.
  char at(std::size_t j) const { return j < text_.size() ? text_[j] : '\0'; }

  errors::Err fail(int line, int col, const std::string& msg) const {
    return MakeError("rego_parse_error", msg,
                     std::string(file_) + ":" + std::to_string(line) + ":" + std::to_string(col));
  }

  // Columns count bytes and start at 1 on each line. A count that reaches past the end stops
  // there.
  void advance(std::size_t n) {
    for (std::size_t k = 0; k < n && i_ < text_.size(); ++k) {
      if (text_[i_] == '\n') {
        ++line_;
        col_ = 1;
      } else {
        ++col_;
      }
      ++i_;
    }
  }

  // Skips blanks, line breaks (noting them for the next token) and # comments; false at
  // the end of the text.
  bool skipSpaceAndComments() {
    while (i_ < text_.size()) {
      char c = text_[i_];
      if (c == '\n') {
        nl_ = true;
      } else if (c == '#') {
        while (i_ < text_.size() && text_[i_] != '\n') advance(1);
        // The break that ends the comment is left for the next round, which notes it in nl_.
        continue;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        return true;
      }
      advance(1);
    }
    return false;
  }

  void lexIdent(Token& t) {
    std::size_t j = i_;
    while (j < text_.size() && IdentChar(text_[j])) ++j;
    t.kind = Tok::Ident;
    t.text = std::string(text_.substr(i_, j - i_));
    advance(j - i_);
  }

  // Digits, an optional fraction and an optional exponent; ".5" reads as "0.5".
  errors::Err lexNumber(Token& t) {
    // Stays at the cursor for ".5"; the fraction step below then takes the dot and the digits.
    std::size_t j = i_;
    while (j < text_.size() && IsDigit(text_[j])) ++j;
    if (at(j) == '.' && IsDigit(at(j + 1))) {
      ++j;
      while (j < text_.size() && IsDigit(text_[j])) ++j;
    }
    if (at(j) == 'e' || at(j) == 'E') {
      // The exponent is taken only when a digit follows. In "1e+" j stays on the e, and the check
      // below then rejects the number.
      std::size_t k = j + 1;
      if (at(k) == '+' || at(k) == '-') ++k;
      if (IsDigit(at(k))) {
        while (k < text_.size() && IsDigit(text_[k])) ++k;
        j = k;
      }
    }
    // A name directly after a number, as in "12ab", is an error and not two tokens.
    if (j < text_.size() && IdentStart(text_[j])) return fail(line_, col_, "invalid number");
    t.kind = Tok::Number;
    t.text = std::string(text_.substr(i_, j - i_));
    if (t.text[0] == '.') t.text.insert(0, "0");
    advance(j - i_);
    return nullptr;
  }

  // $"..." or $`...`: the raw contents, which the parser splits into parts.
  errors::Err lexTemplate(Token& t) {
    bool raw = text_[i_ + 1] == '`';
    std::size_t end = SkipTemplate(text_, i_ + 2, raw);
    if (end == std::string_view::npos) return fail(t.line, t.col, "non-terminated template string");
    t.kind = Tok::Template;
    t.raw = raw;
    t.text = std::string(text_.substr(i_ + 2, end - i_ - 2));
    // Going through the contents, and not just setting the cursor, counts the line breaks inside
    // the template.
    advance(end + 1 - i_);
    return nullptr;
  }

  // A "..." string on one line, its escapes decoded.
  errors::Err lexString(Token& t) {
    advance(1);
    std::string s;
    bool closed = false;
    while (i_ < text_.size()) {
      char d = text_[i_];
      if (d == '\n') break;
      if (d == '"') {
        advance(1);
        closed = true;
        break;
      }
      if (d == '\\') {
        // A backslash as the last character has nothing to escape, and lexEscape reads the
        // character after it without a check.
        if (i_ + 1 >= text_.size()) break;
        if (errors::Err err = lexEscape(t, s)) return err;
        continue;
      }
      s += d;
      advance(1);
    }
    if (!closed) return fail(t.line, t.col, "non-terminated string");
    t.kind = Tok::String;
    t.text = std::move(s);
    return nullptr;
  }

  // The escape at the cursor (a backslash and what follows), appended to s decoded.
  errors::Err lexEscape(const Token& t, std::string& s) {
    // The caller guarantees that a character follows the backslash.
    char e = text_[i_ + 1];
    advance(2);
    switch (e) {
      case '"':
        s += '"';
        return nullptr;
      case '\\':
        s += '\\';
        return nullptr;
      case '/':
        s += '/';
        return nullptr;
      case 'b':
        s += '\b';
        return nullptr;
      case 'f':
        s += '\f';
        return nullptr;
      case 'n':
        s += '\n';
        return nullptr;
      case 'r':
        s += '\r';
        return nullptr;
      case 't':
        s += '\t';
        return nullptr;
      case 'u': {
        char32_t cp;
        if (!hex4(&cp)) return fail(t.line, t.col, "invalid escape in string");
        // A high surrogate followed by \u and its low half is one code point.
        if (cp >= 0xD800 && cp < 0xDC00 && i_ + 1 < text_.size() && text_[i_] == '\\' &&
            text_[i_ + 1] == 'u') {
          advance(2);
          char32_t lo;
          if (!hex4(&lo)) return fail(t.line, t.col, "invalid escape in string");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        Utf8Append(s, cp);
        return nullptr;
      }
      default:
        return fail(line_, col_, std::string("invalid escape sequence \\") + e);
    }
  }

  // Four hex digits at the cursor; false (the cursor unmoved) when they are not there.
  bool hex4(char32_t* cp) {
    if (i_ + 4 > text_.size()) return false;
    char32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int h = HexVal(text_[i_ + k]);
      if (h < 0) return false;
      // Each digit shifts the value by four bits: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233.
      v = v * 16 + static_cast<char32_t>(h);
    }
    advance(4);
    *cp = v;
    return true;
  }

  // A `...` string: everything up to the next backquote, line breaks included.
  errors::Err lexRawString(Token& t) {
    // No escapes exist here, so a backslash is kept as it stands and cannot hide a backquote.
    advance(1);
    std::size_t j = i_;
    while (j < text_.size() && text_[j] != '`') ++j;
    if (j >= text_.size()) return fail(t.line, t.col, "non-terminated raw string");
    t.kind = Tok::String;
    t.raw = true;
    t.text = std::string(text_.substr(i_, j - i_));
    advance(j - i_ + 1);
    return nullptr;
  }

  // Operators and punctuation, the longest first.
  errors::Err lexPunct(Token& t) {
    // The order matters because the first match wins: with ":" ahead of ":=", an assignment would
    // split into two tokens.
    static const char* const kOps[] = {":=", "==", "!=", "<=", ">=", "[", "]", "{", "}",
                                       "(",  ")",  ",",  ";",  ".",  ":", "=", "<", ">",
                                       "+",  "-",  "*",  "/",  "%",  "&", "|"};
    for (const char* op : kOps) {
      std::string_view o(op);
      if (text_.substr(i_, o.size()) == o) {
        t.kind = Tok::Punct;
        t.text = std::string(o);
        advance(o.size());
        return nullptr;
      }
    }
    return fail(line_, col_, std::string("unexpected character '") + text_[i_] + "'");
  }

  std::string_view file_;
  std::string_view text_;
  std::size_t i_ = 0;
  int line_ = 1, col_ = 1;
  bool nl_ = false;  // a line break since the last token
};

}  // namespace

errors::Result<std::vector<Token>> Lex(std::string_view file, std::string_view text) {
  return Lexer(file, text).run();
}

}  // namespace tester::rego
