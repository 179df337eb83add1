// The tokens of the GraphQL language (GraphQL, October 2021 edition, section 2.1): names,
// numbers, strings and block strings, punctuators; white space, commas, comments and the
// byte order mark are skipped. A character or literal that is not a token gives one token
// of kind Invalid where the reading stopped, and the reading ends there.
#pragma once

#include <string>
#include <string_view>

namespace tester::rego::bi::graphql {

enum class TokenKind {
  Invalid,
  End,
  Bang,
  Dollar,
  Amp,
  ParenL,
  ParenR,
  Spread,
  Colon,
  Equals,
  At,
  BracketL,
  BracketR,
  BraceL,
  Pipe,
  BraceR,
  Name,
  Int,
  Float,
  String,
  BlockString,
};

struct Token {
  TokenKind kind = TokenKind::End;
  std::string value;  // a name, a number's text, a string's value (escapes and indentation taken)
  int line = 1;       // 1-based
  int column = 1;     // 1-based, in characters
};

// How an error message names a kind ("Name", "{", "<EOF>") and a token (`Name "x"`).
std::string KindText(TokenKind kind);
std::string TokenText(const Token& token);

class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}
  Token Next();

 private:
  Token make(TokenKind kind, std::string value = "") const;
  Token invalid();  // at the current position; the input ends there
  void advance(std::size_t bytes);
  void newline(std::size_t bytes);
  void skipIgnored();
  Token readNumber();
  Token readString();
  Token readBlockString();

  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;  // of pos_, in characters
  // Where the token being read starts.
  int tokLine_ = 1;
  int tokColumn_ = 1;
  bool failed_ = false;
};

}  // namespace tester::rego::bi::graphql
