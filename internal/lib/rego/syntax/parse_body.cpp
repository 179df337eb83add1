// Bodies and their literals: some, every, not, and/or, with.
#include "internal/lib/rego/syntax/parser_internal.h"

namespace tester::rego::syntax {

Body Parser::parseQueryBody() {
  Body b = parseLiterals(true);
  if (peek().kind != Tok::End) fail(peek(), "unexpected " + describe(peek()));
  return b;
}

// A body starts afresh even inside brackets: with nest_ at 0 a line break can end an expression
// again. The old values are put back for the text around the body.
Body Parser::parseLiterals(bool query) {
  int saved = nest_;
  bool savedPair = pairIn_;
  nest_ = 0;
  pairIn_ = false;
  Body b;
  while (true) {
    while (isPunct(";")) next();
    // The closing bracket is left for the caller. Both kinds count, as a body can end a
    // comprehension in square brackets as well as one in braces.
    if (query ? peek().kind == Tok::End : (isPunct("}") || isPunct("]"))) break;
    if (!query && peek().kind == Tok::End) fail(peek(), "unexpected eof token: expected '}'");
    // Two literals need a semicolon or a line break between them: "a; b" passes, "a b" on one line
    // does not.
    if (!b.empty() && !peek().nlBefore && !(prev().kind == Tok::Punct && prev().text == ";")) {
      fail(peek(), "unexpected " + describe(peek()) + ": expected end of expression");
    }
    b.push_back(parseLiteral());
  }
  nest_ = saved;
  pairIn_ = savedPair;
  // Also reached when the body holds nothing but semicolons.
  if (b.empty()) fail(peek(), "found empty body");
  return b;
}

Expr Parser::parseLiteral() {
  Expr e;
  e.loc = loc();
  if (isIdent("some")) {
    next();
    std::vector<TermPtr> vars;
    vars.push_back(parseSomeTerm());
    while (isPunct(",")) {
      next();
      vars.push_back(parseSomeTerm());
    }
    if (isIdent("in")) {
      next();
      if (vars.size() > 2)
        fail(peek(), "unexpected 'in': some may declare at most two variables with in");
      e.kind = ExprKind::SomeIn;
      TermPtr coll = parseRelation();
      // The key slot is null for one variable: `some x in xs` gives [null, x, xs], and `some i, x
      // in xs` gives [i, x, xs].
      e.terms = {vars.size() == 2 ? vars[0] : nullptr, vars.back(), coll};
    } else {
      for (auto& v : vars) {
        if (v->kind != TermKind::Var) fail(peek(), "expected a variable after some");
      }
      e.kind = ExprKind::SomeDecl;
      e.terms = std::move(vars);
    }
    parseWiths(e);
    return e;
  }
  // Taken as a keyword only before a name, so that `every` followed by anything else can still be
  // read as a term.
  if (isIdent("every") && peek(1).kind == Tok::Ident) {
    next();
    e.kind = ExprKind::Every;
    TermPtr a = mkVar(next());
    TermPtr k, v;
    if (isPunct(",")) {
      next();
      if (peek().kind != Tok::Ident) fail(peek(), "expected a variable");
      k = a;
      v = mkVar(next());
    } else {
      v = a;
    }
    expectIdent("in");
    TermPtr coll = parseRelation();
    expectPunct("{");
    e.body = std::make_shared<Body>(parseLiterals(false));
    expectPunct("}");
    e.terms = {k, v, coll};
    parseWiths(e);
    return e;
  }
  // With any of these keywords on, `not` is handled further down too, and a `with` after the last
  // operand applies to the whole expression.
  if (kwAnd_ || kwOr_ || kwNot_) {
    Expr x = parseLogicOr();
    parseWiths(x);
    return x;
  }
  if (isIdent("not")) {
    next();
    e.negated = true;
  }
  parseSimple(e);
  parseWiths(e);
  return e;
}

// Takes one operator at most; in "a = b = c" the second "=" is left over and the body loop rejects
// it.
void Parser::parseSimple(Expr& e) {
  TermPtr lhs = parseMembership();
  if (isPunct(":=") || isPunct("=")) {
    e.kind = isPunct(":=") ? ExprKind::Assign : ExprKind::Unify;
    next();
    TermPtr rhs = parseMembership();
    e.terms = {lhs, rhs};
  } else {
    e.kind = ExprKind::Term;
    e.terms = {lhs};
  }
}

// `or` binds more loosely than `and`: "a and b or c" becomes an Or of [a and b] and [c]. A lone
// operand comes back unwrapped.
Expr Parser::parseLogicOr() {
  Expr first = parseLogicAnd(false);
  if (!(kwOr_ && isIdent("or"))) return first;
  Expr e;
  e.kind = ExprKind::Or;
  e.loc = first.loc;
  e.operands.push_back(asOperand(std::move(first)));
  while (kwOr_ && isIdent("or")) {
    next();
    e.operands.push_back(asOperand(parseLogicAnd(true)));
  }
  return e;
}

// Operands of one chain stay flat, so "a and b and c" is one And of three. afterOp says that an
// operator came just before, where a brace must open a body.
Expr Parser::parseLogicAnd(bool afterOp) {
  Expr first = parseLogicUnary(afterOp);
  if (!(kwAnd_ && isIdent("and"))) return first;
  Expr e;
  e.kind = ExprKind::And;
  e.loc = first.loc;
  e.operands.push_back(asOperand(std::move(first)));
  while (kwAnd_ && isIdent("and")) {
    next();
    e.operands.push_back(asOperand(parseLogicUnary(true)));
  }
  return e;
}

Expr Parser::parseLogicUnary(bool afterOp) {
  Expr e;
  e.loc = loc();
  if (isIdent("not")) {
    // The lookahead keeps `not (x + 1) == 2` a negated comparison and not a negated group.
    if (isPunct("(", 1) && logicGroupAhead(1)) {
      next();
      e.kind = ExprKind::And;
      e.negated = true;
      e.operands.push_back(parseLogicGroup());
      return e;
    }
    if (kwNot_ && isPunct("{", 1)) {
      next();
      e.kind = ExprKind::And;
      e.negated = true;
      e.operands.push_back(parseBraceBody());
      return e;
    }
    next();
    e.negated = true;
    parseSimple(e);
    return e;
  }
  // A brace can also start a set or an object, so away from an operator the lookahead decides.
  if (isPunct("{") && (afterOp || braceBodyAhead())) {
    e.kind = ExprKind::And;
    e.operands.push_back(parseBraceBody());
    return e;
  }
  if (isPunct("(") && logicGroupAhead(0)) {
    e.kind = ExprKind::And;
    e.operands.push_back(parseLogicGroup());
    return e;
  }
  parseSimple(e);
  return e;
}

BodyPtr Parser::parseLogicGroup() {
  expectPunct("(");
  int saved = nest_;
  bool savedPair = pairIn_;
  // Line breaks inside the parentheses do not end an expression, and pairIn_ still allows `k, v in
  // xs` there although nest_ is not 0.
  nest_ = 1;
  pairIn_ = true;
  Expr inner = parseLogicOr();
  // A `with` inside the parentheses modifies what they hold; one after them, the group.
  parseWiths(inner);
  nest_ = saved;
  pairIn_ = savedPair;
  expectPunct(")");
  return asOperand(std::move(inner));
}

// ahead is the distance from the cursor to the opening parenthesis. "(input.a or input.b)" is a
// group at the `or`; "(input.a + 1) * 2" closes without a hit and stays a term.
bool Parser::logicGroupAhead(std::size_t ahead) const {
  // Inside the parentheses (and only through parentheses): `and`, `or`, `with`, or `not`
  // opening a group, none of which a term can hold.
  int parens = 0, other = 0;
  for (std::size_t k = pos_ + ahead; k < toks_.size(); ++k) {
    const Token& t = toks_[k];
    if (t.kind == Tok::End) return false;
    if (t.kind == Tok::Punct) {
      if (t.text == "(") ++parens;
      if (t.text == "[" || t.text == "{") ++other;
      if (t.text == "]" || t.text == "}") --other;
      if (t.text == ")" && --parens == 0) return false;
      continue;
    }
    if (t.kind != Tok::Ident || other > 0 || refHead(k - pos_)) continue;
    if ((kwAnd_ && t.text == "and") || (kwOr_ && t.text == "or") || t.text == "with") return true;
    // The scan starts on a parenthesis, so a name has a token before it.
    const Token& before = toks_[k - 1];
    if (t.text == "not" && before.kind == Tok::Punct && before.text == "(") return true;
  }
  return false;
}

BodyPtr Parser::parseBraceBody() {
  expectPunct("{");
  auto b = std::make_shared<Body>(parseLiterals(false));
  expectPunct("}");
  return b;
}

bool Parser::braceBodyAhead() const {
  int depth = 0;
  for (std::size_t k = pos_; k < toks_.size(); ++k) {
    const Token& t = toks_[k];
    if (t.kind == Tok::End) return false;
    if (t.kind != Tok::Punct) continue;
    if (t.text == "{") ++depth;
    if (t.text == "}" && --depth == 0) {
      // The token after the matching brace decides: `{ x } or y` starts with a body, `{1} == s`
      // with a term.
      const Token& n = peek(k + 1 - pos_);
      return n.kind == Tok::Ident && ((kwAnd_ && n.text == "and") || (kwOr_ && n.text == "or"));
    }
  }
  return false;
}

// A plain group is already a body, so its wrapper is dropped and "((a or b))" adds no extra
// levels. A negated one, or one with modifiers, must keep the wrapper that carries them.
BodyPtr Parser::asOperand(Expr e) {
  if (e.kind == ExprKind::And && !e.negated && e.operands.size() == 1 && e.withs.empty())
    return e.operands[0];
  return std::make_shared<Body>(Body{std::move(e)});
}

TermPtr Parser::parseSomeTerm() {
  int saved = noIn_;
  // While noIn_ is set parseMembership takes no `in`, which is left for parseLiteral to find.
  noIn_ = 1;
  TermPtr t = parseRelation();
  noIn_ = saved;
  return t;
}

// Modifiers are kept in source order, and one may start on a new line, since nlBefore is not
// tested.
void Parser::parseWiths(Expr& e) {
  while (isIdent("with")) {
    With w;
    w.loc = loc();
    next();
    w.target = parseRefOnly();
    expectIdent("as");
    w.value = parseMembership();
    e.withs.push_back(std::move(w));
  }
}

}  // namespace tester::rego::syntax
