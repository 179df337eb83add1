// The token cursor of the parser and the entry points that run it.
#include "internal/lib/rego/syntax/parser.h"

#include "internal/lib/rego/errors.h"
#include "internal/lib/rego/syntax/annotations.h"
#include "internal/lib/rego/syntax/parser_internal.h"

namespace tester::rego {
namespace syntax {

// Moves a cursor over the token list and runs the grammar on it for modules, queries and single
// terms. The entry points lex the text first, give the tokens to a new Parser, and turn a thrown
// ParseFailure into an error result. Grammar code looks ahead with peek, isPunct and isIdent,
// which leave the cursor alone, and moves on with next or the expect functions. Reading a module
// may take two passes, each with its own lexing and its own Parser, so nothing carries over from a
// failed first try.
const std::set<std::string, std::less<>> kKeywords = {
    "as",  "default", "else",    "every", "false", "if",   "import",  "in",
    "not", "null",    "package", "some",  "true",  "with", "contains"};

void Fail(const Loc& loc, const std::string& msg) {
  throw ParseFailure{MakeError("rego_parse_error", msg, loc.Text())};
}

TermPtr Parser::parseSingleTerm() {
  TermPtr t = parseExprTerm();
  if (peek().kind != Tok::End) fail(peek(), "unexpected " + describe(peek()));
  return t;
}

// Looking past the end gives the last token again, so lookahead needs no bounds check. toks_ must
// hold at least one token, or size() - 1 would wrap around.
const Token& Parser::peek(std::size_t ahead) const {
  std::size_t k = std::min(pos_ + ahead, toks_.size() - 1);
  return toks_[k];
}

// The cursor stays on the last token once it gets there, so loops that call next() must test for
// the end themselves.
const Token& Parser::next() {
  const Token& t = toks_[pos_];
  if (pos_ + 1 < toks_.size()) ++pos_;
  return t;
}

bool Parser::isPunct(std::string_view p, std::size_t ahead) const {
  const Token& t = peek(ahead);
  return t.kind == Tok::Punct && t.text == p;
}

bool Parser::isIdent(std::string_view name, std::size_t ahead) const {
  const Token& t = peek(ahead);
  return t.kind == Tok::Ident && t.text == name && !refHead(ahead);
}

// The `.` or `[` must touch the word. With `contains` at column 3, a dot at column 11 (3 + 8)
// makes it a name; after a space it is still a keyword.
bool Parser::refHead(std::size_t ahead) const {
  const Token& t = peek(ahead);
  const Token& n = peek(ahead + 1);
  return t.kind == Tok::Ident && n.kind == Tok::Punct && (n.text == "." || n.text == "[") &&
         n.line == t.line && n.col == t.col + static_cast<int>(t.text.size());
}

std::string Parser::describe(const Token& t) {
  switch (t.kind) {
    case Tok::End:
      return "eof token";
    case Tok::Ident:
      return kKeywords.count(t.text) ? t.text + " keyword" : "ident " + t.text;
    case Tok::String:
      return "string";
    case Tok::Number:
      return "number";
    case Tok::Template:
      return "template string";
    case Tok::Punct:
      return "'" + t.text + "' token";
  }
  return "token";
}

void Parser::expectPunct(std::string_view p) {
  if (!isPunct(p))
    fail(peek(), "unexpected " + describe(peek()) + ": expected '" + std::string(p) + "'");
  next();
}

void Parser::expectIdent(std::string_view name) {
  if (!isIdent(name))
    fail(peek(), "unexpected " + describe(peek()) + ": expected " + std::string(name));
  next();
}

}  // namespace syntax

namespace {

// sawV1 is written on success and on a parse failure alike, as the caller needs it most after a
// failure. A lexer error returns earlier and leaves it untouched.
errors::Result<Module> parseAs(std::string_view file, std::string_view text, bool v1, bool* sawV1) {
  auto toks = Lex(file, text);
  if (toks.err) return {Module{}, toks.err};
  syntax::Parser p(std::make_shared<const std::string>(file), std::move(toks.value), v1);
  try {
    Module m = p.parseModule();
    if (sawV1) *sawV1 = p.sawRegoV1_;
    return {std::move(m), nullptr};
  } catch (const syntax::ParseFailure& f) {
    if (sawV1) *sawV1 = p.sawRegoV1_;
    return {Module{}, f.err};
  }
}

}  // namespace

errors::Result<Module> ParseModule(std::string_view file, std::string_view text, Syntax syntax) {
  auto annotated = [&](errors::Result<Module> r) {
    // Annotations are added only to a module that parsed.
    if (!r.err) syntax::Annotate(r.value, text);
    return r;
  };
  if (syntax == Syntax::V0) return annotated(parseAs(file, text, false, nullptr));
  bool sawV1 = false;
  auto r = parseAs(file, text, true, &sawV1);
  // The v1 result is final if it succeeded, if v1 was asked for, or if the module imports rego.v1.
  // Otherwise r is kept unmoved, because its error is still needed if v0 fails too.
  if (!r.err || syntax == Syntax::V1 || sawV1) return annotated(std::move(r));
  auto r0 = parseAs(file, text, false, nullptr);
  if (!r0.err) return annotated(std::move(r0));
  return r;
}

errors::Result<Body> ParseQuery(std::string_view text, bool v0) {
  auto toks = Lex("query", text);
  if (toks.err) return {Body{}, toks.err};
  syntax::Parser p(std::make_shared<const std::string>("query"), std::move(toks.value), !v0);
  try {
    return {p.parseQueryBody(), nullptr};
  } catch (const syntax::ParseFailure& f) {
    return {Body{}, f.err};
  }
}

errors::Result<TermPtr> ParseTerm(std::string_view text) {
  auto toks = Lex("term", text);
  if (toks.err) return {nullptr, toks.err};
  syntax::Parser p(std::make_shared<const std::string>("term"), std::move(toks.value), true);
  // Parsed under v1 rules; parseSingleTerm also fails when tokens are left after the term.
  try {
    return {p.parseSingleTerm(), nullptr};
  } catch (const syntax::ParseFailure& f) {
    return {nullptr, f.err};
  }
}

}  // namespace tester::rego
