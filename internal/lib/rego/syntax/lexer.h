// The tokens of Rego text.
//
// Lex splits a module, query or term into tokens: names (keywords included), numbers,
// strings (decoded), template strings (raw), operators and punctuation, and a final End
// token. Comments (# to the end of the line) and blanks are dropped; each token notes
// whether a line break came before it, which the grammar needs. Errors are
// "rego_parse_error"s (errors.h) located at file:line:col.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/errors/errors.h"

namespace tester::rego {

enum class Tok {
  End,
  Ident,
  String,    // text holds the decoded string
  Number,    // text holds the literal
  Template,  // $"..." or $`...`: text holds the raw contents, raw tells which
  Punct,     // text holds the operator or punctuation
};

struct Token {
  Tok kind = Tok::End;
  std::string text;
  int line = 1;
  int col = 1;
  bool nlBefore = false;  // a line break separates it from the previous token
  bool raw = false;
};

// Template strings: given the index just after the opening quote of a template ($" or $`),
// the index of its closing quote; given the index just after a '{' that opens a template
// expression, the index of the matching '}'. Both skip strings and nested templates;
// npos when the text ends first.
std::size_t SkipTemplate(std::string_view s, std::size_t i, bool raw);
std::size_t SkipTemplateExpr(std::string_view s, std::size_t i);

// Splits text into tokens; the error names file:line:col.
errors::Result<std::vector<Token>> Lex(std::string_view file, std::string_view text);

}  // namespace tester::rego
