// Terms: scalars, variables, references and calls, collections, comprehensions and
// template strings.
#include <atomic>

#include "internal/lib/rego/syntax/parser_internal.h"

namespace tester::rego::syntax {

// Builds the term nodes of the syntax tree, from single tokens up to nested collections.
// parsePrimary picks the form from the next token, and parsePostfix then wraps the result in
// references and calls for as long as dots, brackets or parentheses follow. Bracketed forms
// recurse into the expression grammar; they raise nest_ so that line breaks do not end a term, and
// save, change and restore noPipe_, noIn_ and pairIn_ so that an outer context does not leak into
// an inner one. Template strings run a separate Parser on the text of each embedded expression,
// which enters through parseTemplateExpr.
TermPtr Parser::parseTemplateExpr() {
  Expr e = parseLiteral();
  if (peek().kind != Tok::End) fail(peek(), "unexpected " + describe(peek()));
  if (e.kind == ExprKind::Term && !e.negated && e.withs.empty()) return e.terms[0];
  if (e.kind != ExprKind::Term || e.negated) fail(peek(), "template expressions must be terms");
  // `t with ...` becomes [v | v := t with ...], of which the template takes the first value.
  static std::atomic<int> counter{0};
  // The counter is shared by the whole process and atomic, so parsers on different threads get
  // different names. With the counter at 0, `x with input as 1` becomes `[__template1__ |
  // __template1__ := x with input as 1]`.
  auto var = std::make_shared<Term>();
  var->kind = TermKind::Var;
  var->name = "__template" + std::to_string(++counter) + "__";
  var->loc = e.loc;
  // The copy keeps the `with` modifiers, so they apply while the assignment is evaluated.
  Expr assign = e;
  assign.kind = ExprKind::Assign;
  assign.terms = {var, e.terms[0]};
  auto compr = std::make_shared<Term>();
  compr->kind = TermKind::ArrayCompr;
  compr->name = "$template";
  compr->loc = e.loc;
  compr->key = std::make_shared<Term>(*var);
  compr->body = std::make_shared<Body>(Body{assign});
  return compr;
}

TermPtr Parser::mkVar(const Token& t) {
  auto v = std::make_shared<Term>();
  v->kind = TermKind::Var;
  v->name = t.text;
  v->loc = locOf(t);
  return v;
}

// The kind is left at Term's default; refNames and isCallable need that to be Scalar for the path
// parts made here.
TermPtr Parser::mkScalar(Value v, Loc l) {
  auto t = std::make_shared<Term>();
  t->value = std::move(v);
  t->loc = std::move(l);
  return t;
}

// `t` refers into toks_, which does not change during parsing, so its text can still be read after
// next() has moved the cursor.
TermPtr Parser::parsePrimary() {
  const Token& t = peek();
  Loc l = loc();
  switch (t.kind) {
    case Tok::Number: {
      Value v = Value::NumberFromText(t.text);
      if (!v.defined()) fail(t, "invalid number");
      next();
      return mkScalar(std::move(v), l);
    }
    case Tok::String: {
      std::string s = t.text;
      next();
      return mkScalar(Value::String(std::move(s)), l);
    }
    case Tok::Template:
      return parseTemplate();
    case Tok::Ident: {
      // With a `.` or `[` directly after it, as in `true.x`, the word is a name and goes on to
      // mkVar.
      if ((t.text == "true" || t.text == "false") && !refHead()) {
        next();
        return mkScalar(Value::Bool(t.text == "true"), l);
      }
      if (t.text == "null" && !refHead()) {
        next();
        return mkScalar(Value::Null(), l);
      }
      // These words cannot stand as a term. Other keywords, such as `if` or `contains`, pass and
      // become variables.
      if ((t.text == "not" || t.text == "with" || t.text == "else" || t.text == "as" ||
           t.text == "package" || t.text == "import" || t.text == "default") &&
          !refHead()) {
        fail(t, "unexpected " + describe(t));
      }
      return mkVar(next());
    }
    case Tok::Punct:
      if (t.text == "(") {
        next();
        ++nest_;
        // Parentheses start afresh: inside a comprehension head, `[(a | b) | ...]` still reads the
        // first `|` as an operator, since noPipe_ is 0 until the `)`.
        int savedPipe = noPipe_, savedIn = noIn_;
        noPipe_ = 0;
        noIn_ = 0;
        bool savedPair = pairIn_;
        pairIn_ = true;
        TermPtr inner = parseMembership();
        pairIn_ = savedPair;
        noPipe_ = savedPipe;
        noIn_ = savedIn;
        --nest_;
        expectPunct(")");
        return inner;
      }
      if (t.text == "[") return parseArray();
      if (t.text == "{") return parseBrace();
      break;
    default:
      break;
  }
  fail(t, "unexpected " + describe(t) + ": expected a term");
}

// Only a first element can be the head of a comprehension, so only there does `|` end the term; in
// `[a, b | c]` it is an operator. pairIn_ is off because a comma separates elements here, so `[k,
// v in xs]` has two.
TermPtr Parser::parseElement(bool first) {
  int savedPipe = noPipe_, savedIn = noIn_;
  bool savedPair = pairIn_;
  noPipe_ = first ? 1 : 0;
  noIn_ = 0;
  pairIn_ = false;
  TermPtr t = parseMembership();
  noPipe_ = savedPipe;
  noIn_ = savedIn;
  pairIn_ = savedPair;
  return t;
}

BodyPtr Parser::parseComprBody(const char* close) {
  next();  // '|'
  auto b = std::make_shared<Body>(parseLiterals(false));
  expectPunct(close);
  return b;
}

TermPtr Parser::parseArray() {
  auto t = std::make_shared<Term>();
  t->kind = TermKind::Array;
  t->loc = loc();
  next();
  ++nest_;
  if (!isPunct("]")) {
    TermPtr first = parseElement(true);
    if (isPunct("|")) {
      // Lowered before the body is read, so that this bracket no longer lets terms run across the
      // line breaks between the body's literals.
      --nest_;
      t->kind = TermKind::ArrayCompr;
      t->key = first;
      t->body = parseComprBody("]");
      return t;
    }
    t->items.push_back(first);
    while (isPunct(",")) {
      next();
      // Accepts a trailing comma, as in `[1, 2,]`.
      if (isPunct("]")) break;
      t->items.push_back(parseElement(false));
    }
  }
  --nest_;
  expectPunct("]");
  return t;
}

TermPtr Parser::parseBrace() {
  auto t = std::make_shared<Term>();
  t->loc = loc();
  next();
  ++nest_;
  // Empty braces are an object, not a set.
  if (isPunct("}")) {
    --nest_;
    next();
    t->kind = TermKind::Object;
    return t;
  }
  TermPtr first = parseElement(true);
  if (isPunct(":")) {
    next();
    // Read as a first element too, because in `{k: v | ...}` the `|` comes after the value.
    TermPtr firstVal = parseElement(true);
    if (isPunct("|")) {
      --nest_;
      t->kind = TermKind::ObjectCompr;
      t->key = first;
      t->val = firstVal;
      t->body = parseComprBody("}");
      return t;
    }
    t->kind = TermKind::Object;
    // Pairs are kept in source order, and repeated keys are not checked here.
    t->pairs.emplace_back(first, firstVal);
    while (isPunct(",")) {
      next();
      if (isPunct("}")) break;
      TermPtr k = parseElement(false);
      expectPunct(":");
      TermPtr v = parseElement(false);
      t->pairs.emplace_back(k, v);
    }
    --nest_;
    expectPunct("}");
    return t;
  }
  if (isPunct("|")) {
    --nest_;
    t->kind = TermKind::SetCompr;
    t->key = first;
    t->body = parseComprBody("}");
    return t;
  }
  t->kind = TermKind::Set;
  t->items.push_back(first);
  while (isPunct(",")) {
    next();
    if (isPunct("}")) break;
    t->items.push_back(parseElement(false));
  }
  --nest_;
  expectPunct("}");
  return t;
}

TermPtr Parser::parsePostfix(TermPtr base, bool allowCall) {
  while (true) {
    const Token& t = peek();
    // At depth 0 a line break ends the term, so a `[` that opens the next line starts something
    // new. Inside brackets the term goes on.
    if (t.nlBefore && nest_ == 0) return base;
    if (t.kind != Tok::Punct) return base;
    if (t.text == ".") {
      // No space is allowed around the dot of a reference.
      next();
      if (peek().kind != Tok::Ident)
        fail(peek(), "unexpected " + describe(peek()) + ": expected ident");
      Token name = next();
      // The name is stored as a string scalar, which makes `x.a` and `x["a"]` the same reference.
      base = appendRef(base, mkScalar(Value::String(name.text), locOf(name)));
    } else if (t.text == "[") {
      const Token& before = prev();
      if (before.line != t.line || t.col != before.col + static_cast<int>(tokenWidth(before))) {
        // `x [1]` with a space is not an index in the language, but accept it only without a
        // break.
      }
      next();
      ++nest_;
      int savedPipe = noPipe_, savedIn = noIn_;
      noPipe_ = 0;
      noIn_ = 0;
      TermPtr idx = parseMembership();
      noPipe_ = savedPipe;
      noIn_ = savedIn;
      --nest_;
      expectPunct("]");
      base = appendRef(base, idx);
    } else if (t.text == "(" && allowCall && isCallable(base)) {
      Loc l = base->loc;
      next();
      ++nest_;
      int savedPipe = noPipe_, savedIn = noIn_;
      noPipe_ = 0;
      noIn_ = 0;
      std::vector<TermPtr> args;
      bool savedPair = pairIn_;
      pairIn_ = false;
      while (!isPunct(")")) {
        args.push_back(parseMembership());
        if (!isPunct(",")) break;
        next();
      }
      noPipe_ = savedPipe;
      noIn_ = savedIn;
      pairIn_ = savedPair;
      --nest_;
      expectPunct(")");
      base = mkCall(callName(base), std::move(args), l);
    } else {
      return base;
    }
  }
}

// True for a variable followed only by constant string parts, such as `a.b` or `a["b"]`. callName
// relies on this check, as it reads each part as a string.
bool Parser::isCallable(const TermPtr& t) {
  if (t->kind == TermKind::Var) return true;
  if (t->kind != TermKind::Ref || t->items[0]->kind != TermKind::Var) return false;
  for (std::size_t i = 1; i < t->items.size(); ++i) {
    if (t->items[i]->kind != TermKind::Scalar || !t->items[i]->value.IsString()) return false;
  }
  return true;
}

std::string Parser::callName(const TermPtr& t) {
  if (t->kind == TermKind::Var) return t->name;
  std::string s = t->items[0]->name;
  for (std::size_t i = 1; i < t->items.size(); ++i) s += "." + t->items[i]->value.AsString();
  return s;
}

// Keeps references flat: `a.b[0]` grows from a, to (a, "b"), to (a, "b", 0). An existing reference
// is copied before it is extended, since other holders of the shared term would otherwise see it
// change.
TermPtr Parser::appendRef(TermPtr base, TermPtr item) {
  if (base->kind == TermKind::Ref) {
    auto copy = std::make_shared<Term>(*base);
    copy->items.push_back(item);
    return copy;
  }
  auto r = std::make_shared<Term>();
  r->kind = TermKind::Ref;
  r->loc = base->loc;
  r->items = {base, item};
  return r;
}

TermPtr Parser::parseTemplate() {
  Token tok = next();
  auto t = std::make_shared<Term>();
  t->kind = TermKind::Template;
  t->loc = locOf(tok);
  const std::string& s = tok.text;
  std::string lit;
  // Runs of text become one scalar and empty runs none, so `$"a{x}{y}b"` gives four items: "a", x,
  // y, "b".
  auto flush = [&]() {
    if (!lit.empty()) t->items.push_back(mkScalar(Value::String(lit), t->loc));
    lit.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\' && !tok.raw && i + 1 < s.size()) {
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'n':
          lit += '\n';
          break;
        case 't':
          lit += '\t';
          break;
        case 'r':
          lit += '\r';
          break;
        case 'b':
          lit += '\b';
          break;
        case 'f':
          lit += '\f';
          break;
        case '"':
          lit += '"';
          break;
        case '\\':
          lit += '\\';
          break;
        case '/':
          lit += '/';
          break;
        case '{':
          lit += '{';
          break;
        // An unknown escape keeps its backslash: `\q` stays as two characters.
        default:
          lit += '\\';
          lit += e;
      }
      continue;
    }
    // In a raw template `\{` is the one escape; other backslashes are plain text.
    if (c == '\\' && tok.raw && i + 1 < s.size() && s[i + 1] == '{') {
      lit += '{';
      i += 2;
      continue;
    }
    if (c == '{') {
      // j is the index of the closing brace. For `a{x}b`, i is 1 and j is 3, so the inner text is
      // the one character `x` and reading resumes at 4.
      std::size_t j = SkipTemplateExpr(s, i + 1);
      if (j == std::string::npos) fail(tok, "unterminated template expression");
      flush();
      std::string inner = s.substr(i + 1, j - i - 1);
      auto lexed = Lex(file_ ? *file_ : "template", inner);
      // Positions in the inner text do not match the file, so the failure is raised at the
      // template's own token and carries the inner message.
      if (lexed.err) fail(tok, "invalid template expression: " + lexed.err.Text());
      Parser sub(file_, std::move(lexed.value), v1_);
      TermPtr e;
      try {
        e = sub.parseTemplateExpr();
      } catch (const ParseFailure& f) {
        fail(tok, "invalid template expression: " + f.err.Text());
      }
      t->items.push_back(e);
      i = j + 1;
      continue;
    }
    lit += c;
    ++i;
  }
  flush();
  return t;
}

}  // namespace tester::rego::syntax
