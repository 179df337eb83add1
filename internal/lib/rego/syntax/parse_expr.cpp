// Expressions by precedence: membership, comparison, bitwise, arithmetic, unary minus.
#include "internal/lib/rego/syntax/parser_internal.h"

namespace tester::rego::syntax {

// Operators have no term kind of their own: they become calls by function name, located at the
// operator.
TermPtr Parser::mkCall(const std::string& name, std::vector<TermPtr> args, Loc l) {
  auto t = std::make_shared<Term>();
  t->kind = TermKind::Call;
  t->name = name;
  t->items = std::move(args);
  t->loc = std::move(l);
  return t;
}

TermPtr Parser::parseMembership() {
  TermPtr lhs = parseRelation();
  // `k, v in xs` at the top of an expression.
  if (noIn_ == 0 && isPunct(",") && (nest_ == 0 || pairIn_) && inAhead()) {
    // A comma can also separate arguments or elements, so this is reached only once inAhead has
    // found the `in`. `k, v in xs` becomes internal.member_3(k, v, xs).
    next();
    TermPtr v = parseRelation();
    Loc l = loc();
    expectIdent("in");
    TermPtr coll = parseRelation();
    lhs = mkCall("internal.member_3", {lhs, v, coll}, l);
  }
  // Chains group to the left. Outside brackets an `in` on a new line does not continue the
  // expression.
  while (noIn_ == 0 && isIdent("in") && (nest_ > 0 || !peek().nlBefore)) {
    Loc l = loc();
    next();
    TermPtr rhs = parseRelation();
    lhs = mkCall("internal.member_2", {lhs, rhs}, l);
  }
  return lhs;
}

// The cursor is on the comma. In "a, b in xs" the `in` is found; in "a, b, c in xs" the second
// comma ends the search.
bool Parser::inAhead() const {
  std::size_t k = pos_ + 1;
  int depth = 0;
  for (; k < toks_.size(); ++k) {
    const Token& t = toks_[k];
    if (t.kind == Tok::End) return false;
    if (t.kind == Tok::Punct) {
      if (t.text == "(" || t.text == "[" || t.text == "{") ++depth;
      if (t.text == ")" || t.text == "]" || t.text == "}") {
        if (depth == 0) return false;
        --depth;
      }
      if (depth == 0 && (t.text == "," || t.text == ";" || t.text == ":=" || t.text == "="))
        return false;
    }
    if (depth == 0 && t.kind == Tok::Ident && t.text == "in") return true;
    // The token right after the comma is exempt, so the value may start on the next line.
    if (depth == 0 && k > pos_ + 1 && t.nlBefore) return false;
  }
  return false;
}

TermPtr Parser::parseRelation() {
  TermPtr lhs = parseBitOr();
  static const std::pair<const char*, const char*> kOps[] = {
      {"==", "equal"}, {"!=", "neq"}, {"<=", "lte"}, {">=", "gte"}, {"<", "lt"}, {">", "gt"}};
  while (true) {
    const char* fn = nullptr;
    for (const auto& [op, name] : kOps) {
      if (opNext(op)) fn = name;
    }
    if (!fn) return lhs;
    Loc l = loc();
    next();
    TermPtr rhs = parseBitOr();
    // Comparisons chain to the left too: "a < b < c" becomes lt(lt(a, b), c).
    lhs = mkCall(fn, {lhs, rhs}, l);
  }
}

TermPtr Parser::parseBitOr() {
  TermPtr lhs = parseBitAnd();
  // While noPipe_ is set the bar is left in place, so that it can end the term.
  while (noPipe_ == 0 && opNext("|")) {
    Loc l = loc();
    next();
    // This "or" names a function in a term; the keyword `or` makes an ExprKind::Or instead.
    lhs = mkCall("or", {lhs, parseBitAnd()}, l);
  }
  return lhs;
}

TermPtr Parser::parseBitAnd() {
  TermPtr lhs = parseArith();
  while (opNext("&")) {
    Loc l = loc();
    next();
    lhs = mkCall("and", {lhs, parseArith()}, l);
  }
  return lhs;
}

// Groups to the left, with tighter operators below: "7 - 2 - 1" is minus(minus(7, 2), 1), which is
// 4, and "1 + 2 * 3" is plus(1, mul(2, 3)).
TermPtr Parser::parseArith() {
  TermPtr lhs = parseFactor();
  while (opNext("+") || opNext("-")) {
    Loc l = loc();
    std::string op = next().text;
    lhs = mkCall(op == "+" ? "plus" : "minus", {lhs, parseFactor()}, l);
  }
  return lhs;
}

TermPtr Parser::parseFactor() {
  TermPtr lhs = parseUnary();
  while (opNext("*") || opNext("/") || opNext("%")) {
    Loc l = loc();
    std::string op = next().text;
    lhs = mkCall(op == "*" ? "mul" : op == "/" ? "div" : "rem", {lhs, parseUnary()}, l);
  }
  return lhs;
}

TermPtr Parser::parseUnary() {
  NestingGuard guard(nesting_);
  // The parser recurses through here for nested operands, so the limit bounds its use of the
  // stack.
  if (nesting_ > kMaxNesting) fail(peek(), "expression nested too deeply");
  if (isPunct("-")) {
    Token minus = next();
    // Only a minus that touches the number makes a negative constant: "-5" is the value -5, while
    // "- 5" becomes minus(0, 5).
    if (peek().kind == Tok::Number && peek().line == minus.line && peek().col == minus.col + 1) {
      Token num = next();
      auto t = std::make_shared<Term>();
      t->loc = locOf(minus);
      t->value = Value::NumberFromText("-" + num.text);
      if (!t->value.defined()) fail(num, "invalid number");
      return parsePostfix(t, true);
    }
    TermPtr operand = parseUnary();
    auto zero = std::make_shared<Term>();
    zero->loc = locOf(minus);
    zero->value = Value::Int(0);
    return mkCall("minus", {zero, operand}, locOf(minus));
  }
  return parsePostfix(parsePrimary(), true);
}

}  // namespace tester::rego::syntax
