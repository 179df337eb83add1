// The parser's state and its grammar, shared by the files that parse one part each.
//
// A Parser reads the tokens of one module, query or term, front to back, and builds its
// syntax tree. A parse error throws ParseFailure, which never leaves the syntax folder: the
// entry points (parser.h) catch it and return its error. One Parser per text and thread.
//
// Where each part lives: parser.cpp the token cursor and the entry points, parse_module.cpp
// packages, imports and rules, parse_body.cpp bodies and their literals, parse_expr.cpp
// operators by precedence, parse_term.cpp terms (scalars, references, collections,
// comprehensions, template strings).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "internal/lib/rego/syntax/ast.h"
#include "internal/lib/rego/syntax/lexer.h"

namespace tester::rego::syntax {

// Thrown inside the parser only; the entry points turn it into an error value.
struct ParseFailure {
  errors::Err err;  // a "rego_parse_error"
};

// Throws a ParseFailure for msg at loc.
[[noreturn]] void Fail(const Loc& loc, const std::string& msg);

// The words that are keywords where a name could stand.
extern const std::set<std::string, std::less<>> kKeywords;

class Parser {
 public:
  Parser(std::shared_ptr<const std::string> file, std::vector<Token> toks, bool v1)
      : file_(std::move(file)), toks_(std::move(toks)), v1_(v1) {}

 private:
  int nesting_ = 0;

 public:
  Module parseModule();

  Body parseQueryBody();

  // A template expression: a term, possibly with `with` modifiers.
  TermPtr parseTemplateExpr();

  TermPtr parseSingleTerm();

 private:
  // --- tokens --------------------------------------------------------------
  const Token& peek(std::size_t ahead = 0) const;
  const Token& prev() const { return toks_[pos_ - 1]; }
  const Token& next();
  bool isPunct(std::string_view p, std::size_t ahead = 0) const;
  bool isIdent(std::string_view name, std::size_t ahead = 0) const;
  // A keyword directly followed by '.' or '[' is the head of a reference, not a keyword.
  bool refHead(std::size_t ahead = 0) const;
  Loc loc() const { return locOf(peek()); }
  Loc locOf(const Token& t) const { return Loc{file_, t.line, t.col}; }

  [[noreturn]] void fail(const Token& t, const std::string& msg) const { Fail(locOf(t), msg); }
  static std::string describe(const Token& t);
  void expectPunct(std::string_view p);
  void expectIdent(std::string_view name);

  // --- modules -------------------------------------------------------------
  static std::vector<std::string> refNames(const TermPtr& ref, const char* what);

  Import parseImport();

  // A reference made only of names, dots and brackets (package, import, rule heads).
  TermPtr parseRefOnly();

  // bodyAt: the head is read again for another body of v0's `p { a } { b }`, found there.
  RulePtr parseRule(std::size_t bodyAt = 0);
  // The head: name and reference, arguments, `contains` member or `:=`/`=` value; true when
  // it has a value.
  bool parseRuleHead(Rule& r);
  // `else [= value] [body]` branches after a rule's body.
  void parseElseChain(Rule& r);
  // The constant `true`, the value of rules written without one.
  static TermPtr mkTrue(const Loc& l);

  // Parses `if { ... }`, `if literal`, or (v0) `{ ... }`; false when there is none.
  bool parseRuleBody(Body& body);

  // --- bodies --------------------------------------------------------------
  Body parseLiterals(bool query);

  Expr parseLiteral();

  // An expression without modifiers: a term, or a unification or assignment.
  void parseSimple(Expr& e);

  // `a or b` binds looser than `a and b`, which binds looser than `not a`; operands are
  // expressions or bodies in braces.
  Expr parseLogicOr();

  Expr parseLogicAnd(bool afterOp);

  Expr parseLogicUnary(bool afterOp);

  BodyPtr parseBraceBody();

  // A '{' at the start of a literal opens a body when `and` or `or` follows its '}'.
  bool braceBodyAhead() const;

  static BodyPtr asOperand(Expr e);

  // `( ... )` holding and/or/not/with: a group of logic operands, read with the keywords'
  // precedence inside; `(a or b) and c`, `not (a or b)`.
  BodyPtr parseLogicGroup();

  // Whether the parentheses at peek(ahead) hold such a group rather than a term.
  bool logicGroupAhead(std::size_t ahead) const;

  TermPtr parseSomeTerm();

  void parseWiths(Expr& e);

  // --- expressions ---------------------------------------------------------
  TermPtr parseExprTerm() { return parseMembership(); }

  bool opNext(std::string_view op) const { return isPunct(op) && (nest_ > 0 || !peek().nlBefore); }

  TermPtr mkCall(const std::string& name, std::vector<TermPtr> args, Loc l);

  TermPtr parseMembership();

  // Whether ", term in" follows (a lookahead over a simple term).
  bool inAhead() const;

  TermPtr parseRelation();

  TermPtr parseBitOr();

  TermPtr parseBitAnd();

  TermPtr parseArith();

  TermPtr parseFactor();

  // Every nesting (brackets, braces, parentheses, unary minus) passes through here; a
  // limit keeps hostile input from exhausting the stack.
  static constexpr int kMaxNesting = 256;
  struct NestingGuard {
    explicit NestingGuard(int& d) : depth(d) { ++depth; }
    ~NestingGuard() { --depth; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
    int& depth;
  };

  TermPtr parseUnary();

  TermPtr mkVar(const Token& t);

  TermPtr mkScalar(Value v, Loc l);

  TermPtr parsePrimary();

  // Collection elements: `|` ends the head of a comprehension.
  TermPtr parseElement(bool first);

  BodyPtr parseComprBody(const char* close);

  TermPtr parseArray();

  TermPtr parseBrace();

  // Dots, brackets and calls after a term (no line break before them).
  TermPtr parsePostfix(TermPtr base, bool allowCall);

  static std::size_t tokenWidth(const Token& t) { return t.text.size(); }

  static bool isCallable(const TermPtr& t);
  static std::string callName(const TermPtr& t);

  static TermPtr appendRef(TermPtr base, TermPtr item);

  // $"text {expr} text": parts become items, strings as scalars.
  TermPtr parseTemplate();

  std::shared_ptr<const std::string> file_;
  std::vector<Token> toks_;
  std::size_t pos_ = 0;
  bool v1_;
  int nest_ = 0;         // depth inside parentheses and brackets: line breaks do not end terms
  int noPipe_ = 0;       // `|` ends the term (comprehension head)
  int noIn_ = 0;         // `in` ends the term (some/every declarations)
  bool pairIn_ = false;  // directly inside parentheses: `k, v in xs` is allowed

 public:
  bool sawRegoV1_ = false;
  // Future keywords imported by the module: `and`, `or`, and `not { ... }`.
  bool kwAnd_ = false, kwOr_ = false, kwNot_ = false;
};

}  // namespace tester::rego::syntax
