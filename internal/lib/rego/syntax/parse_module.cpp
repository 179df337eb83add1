// Packages, imports and rules: heads, bodies, else chains.
#include "internal/lib/rego/syntax/parser_internal.h"

namespace tester::rego::syntax {

// Turns a module's tokens into its package path, imports and rules, by recursive descent over one
// shared cursor, pos_. Imports end at the first token that is not `import`; rules are then read up
// to the end token, with any `;` between them skipped. Each rule is read as head, then body, then
// else branches, and the form of the head decides how a missing value or body is understood. The
// older bare-brace bodies and partial sets are accepted only while v1_ is false. Errors are
// thrown, so a half-built rule is never returned.
Module Parser::parseModule() {
  Module m;
  m.file = file_;
  m.v1 = v1_;
  m.loc = loc();
  expectIdent("package");
  TermPtr ref = parseRefOnly();
  m.package = refNames(ref, "package");
  while (isIdent("import")) m.imports.push_back(parseImport());
  while (peek().kind != Tok::End) {
    // The first rule after the package or import lines needs a line break or `;` before it too.
    // The pos_ test keeps prev() from reading before the first token.
    if (!peek().nlBefore && pos_ > 0 && !(prev().kind == Tok::Punct && prev().text == ";")) {
      fail(peek(), "unexpected " + describe(peek()) + ": expected a new rule on a new line");
    }
    if (isPunct(";")) {
      next();
      continue;
    }
    std::size_t start = pos_;
    m.rules.push_back(parseRule());
    // v0: `p { a } { b }`, more bodies for the one head, each a rule of its own (the head
    // read again, so that each has terms of its own).
    const Rule& first = *m.rules.back();
    // `first` stays valid while m.rules grows, because the vector holds shared pointers. In `p { a
    // } { b }` the cursor stands at the second `{`; it goes back to `p`, and parseRule jumps from
    // the end of the head to that `{`. bodyAt cannot be 0 here, as the package tokens come first.
    while (!v1_ && isPunct("{") && !first.isDefault && !first.elseRule) {
      std::size_t bodyAt = pos_;
      pos_ = start;
      m.rules.push_back(parseRule(bodyAt));
    }
  }
  return m;
}

// Flattens a reference into its names: `data.a["b"]` gives data, a, b. A variable or number in
// brackets fails, since a path must be constant. The result has at least one name, which lets
// parseImport read path[0] unchecked.
std::vector<std::string> Parser::refNames(const TermPtr& ref, const char* what) {
  std::vector<std::string> out;
  if (ref->kind == TermKind::Var) {
    out.push_back(ref->name);
    return out;
  }
  if (ref->kind != TermKind::Ref || ref->items[0]->kind != TermKind::Var) {
    Fail(ref->loc, std::string("invalid ") + what + " path");
  }
  out.push_back(ref->items[0]->name);
  for (std::size_t i = 1; i < ref->items.size(); ++i) {
    const TermPtr& t = ref->items[i];
    if (t->kind != TermKind::Scalar || !t->value.IsString()) {
      Fail(t->loc, std::string("invalid ") + what + " path");
    }
    out.push_back(t->value.AsString());
  }
  return out;
}

Import Parser::parseImport() {
  Import im;
  im.loc = loc();
  next();
  TermPtr ref = parseRefOnly();
  im.path = refNames(ref, "import");
  const std::string& root = im.path[0];
  if (root != "data" && root != "input" && root != "future" && root != "rego") {
    Fail(im.loc, "invalid import path: must begin with input or data");
  }
  if (isIdent("as") && !peek().nlBefore) {
    next();
    if (peek().kind != Tok::Ident)
      fail(peek(), "unexpected " + describe(peek()) + ": expected alias name");
    im.alias = next().text;
  }
  // Set as soon as the import is read, so it is known even when a later rule fails; ParseModule
  // then does not fall back to v0.
  if (root == "rego" && im.path.size() == 2 && im.path[1] == "v1") sawRegoV1_ = true;
  if (root == "future" && im.path.size() >= 2 && im.path[1] == "keywords") {
    // `future.keywords` has two parts and turns on all three flags; `future.keywords.and` has
    // three and turns on kwAnd_ alone. The `||` keeps what earlier imports set.
    bool all = im.path.size() == 2;
    const std::string last = im.path.back();
    kwAnd_ = kwAnd_ || all || last == "and";
    kwOr_ = kwOr_ || all || last == "or";
    kwNot_ = kwNot_ || all || last == "not";
  }
  return im;
}

// Calls are off, so the cursor stops at a `(`. Brackets may still hold any expression here; for
// packages and imports, refNames rejects those that are not strings.
TermPtr Parser::parseRefOnly() {
  if (peek().kind != Tok::Ident)
    fail(peek(), "unexpected " + describe(peek()) + ": expected a name");
  auto var = mkVar(next());
  return parsePostfix(var, false);
}

RulePtr Parser::parseRule(std::size_t bodyAt) {
  auto r = std::make_shared<Rule>();
  r->loc = loc();
  if (isIdent("default") && peek(1).kind == Tok::Ident) {
    next();
    r->isDefault = true;
  }
  const bool hasValue = parseRuleHead(*r);
  // Must be read before the jump to bodyAt, because prev() depends on pos_. It tells `p[x]` from
  // `p.x`, whose heads both have two items.
  const bool bracketKey = prev().kind == Tok::Punct && prev().text == "]";
  if (bodyAt) pos_ = bodyAt;
  if (r->isDefault) {
    if (!hasValue) fail(peek(), "default rules must have a value");
    if (r->kind == RuleKind::Function) {
      for (auto& a : r->args) {
        if (a->kind != TermKind::Var) fail(peek(), "default function arguments must be variables");
      }
    }
    return r;
  }
  bool hasBody = parseRuleBody(r->body);
  if (!hasBody && !hasValue && r->kind != RuleKind::MultiValue) {
    // `p[x]` alone in v0 is a partial set with an empty body.
    if (!v1_ && r->head.size() == 2 && r->kind == RuleKind::Complete) {
      hasBody = true;
    } else {
      fail(peek(), "unexpected " + describe(peek()) + ": rule must have a value or a body");
    }
  }
  if (!v1_ && r->kind == RuleKind::Complete && !hasValue && r->head.size() == 2 && bracketKey) {
    // v0: `p[x] { ... }` and `p["x"] { ... }` are partial sets; `p.x { ... }` and longer
    // heads (`p.a[x] { ... }`) hold true at their path.
    r->kind = RuleKind::MultiValue;
    r->member = r->head.back();
    r->head.pop_back();
  }
  // Comes after the partial-set case above, so that a set rule is left without a value.
  if (!hasValue && r->kind != RuleKind::MultiValue) r->value = mkTrue(r->loc);
  parseElseChain(*r);
  return r;
}

bool Parser::parseRuleHead(Rule& r) {
  // A keyword can name a rule if it is `contains` or `in`, or if a `.` or `[` directly follows it,
  // as in `default.x := 1`.
  if (peek().kind != Tok::Ident || (kKeywords.count(peek().text) && peek().text != "contains" &&
                                    peek().text != "in" && !refHead())) {
    if (peek().kind == Tok::Ident && (peek().text == "import" || peek().text == "package")) {
      fail(peek(), "unexpected " + describe(peek()) + ": imports must come before rules");
    }
    fail(peek(), "unexpected " + describe(peek()) + ": expected a rule");
  }
  Token nameTok = next();
  TermPtr head = parsePostfix(mkVar(nameTok), false);
  if (head->kind == TermKind::Var) {
    r.head.push_back(head);
  } else {
    r.head = head->items;
  }
  if (isPunct("(") && !peek().nlBefore) {
    next();
    r.kind = RuleKind::Function;
    ++nest_;
    // Testing for `)` on each round allows both `f()` and a trailing comma, `f(a,)`.
    while (!isPunct(")")) {
      r.args.push_back(parseExprTerm());
      if (!isPunct(",")) break;
      next();
    }
    --nest_;
    expectPunct(")");
  }
  if (isIdent("contains") && r.kind != RuleKind::Function) {
    next();
    r.kind = RuleKind::MultiValue;
    r.member = parseExprTerm();
  } else if (isPunct(":=") || isPunct("=")) {
    r.assign = isPunct(":=");
    next();
    r.value = parseExprTerm();
    return true;
  }
  // A `contains` head ends here as well: its member does not count as a value.
  return false;
}

// Builds a linked chain in which each branch hangs on the elseRule of the one before. Branches
// share the head and argument terms of r instead of copying them. `last` can be a raw pointer
// because the chain owns its branches.
void Parser::parseElseChain(Rule& r) {
  Rule* last = &r;
  while (isIdent("else")) {
    if (r.kind == RuleKind::MultiValue)
      fail(peek(), "else keyword cannot be used on multi-value rules");
    auto e = std::make_shared<Rule>();
    e->loc = loc();
    next();
    e->kind = r.kind;
    e->head = r.head;
    e->args = r.args;
    if (isPunct(":=") || isPunct("=")) {
      next();
      e->value = parseExprTerm();
    } else {
      e->value = mkTrue(e->loc);
    }
    // `else := v` without a body always holds.
    (void)parseRuleBody(e->body);
    last->elseRule = e;
    last = e.get();
  }
}

TermPtr Parser::mkTrue(const Loc& l) {
  auto t = std::make_shared<Term>();
  t->loc = l;
  t->value = Value::Bool(true);
  return t;
}

// When this returns false, neither the cursor nor body has changed, so a caller can go on as if it
// had not asked. A `{` right after `if` is taken as the start of a body, not of a set or object.
bool Parser::parseRuleBody(Body& body) {
  if (isIdent("if")) {
    next();
    if (isPunct("{")) {
      next();
      body = parseLiterals(false);
      expectPunct("}");
    } else {
      body.push_back(parseLiteral());
    }
    return true;
  }
  if (isPunct("{")) {
    if (v1_) fail(peek(), "`if` keyword is required before rule body");
    next();
    body = parseLiterals(false);
    expectPunct("}");
    return true;
  }
  return false;
}

}  // namespace tester::rego::syntax
