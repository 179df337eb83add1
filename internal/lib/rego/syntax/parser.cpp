#include "internal/lib/rego/syntax/parser.h"

#include <atomic>
#include <map>
#include <set>

#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/syntax/lexer.h"

namespace tester::rego {

std::string Loc::Text() const {
  return (file ? *file : std::string("query")) + ":" + std::to_string(line) + ":" +
         std::to_string(col);
}

namespace {

// Thrown inside the parser only; ParseModule and ParseQuery turn it into an error value.
struct ParseFailure {
  std::string text;
};

const std::set<std::string, std::less<>> kKeywords = {
    "as",  "default", "else",    "every", "false", "if",   "import",  "in",
    "not", "null",    "package", "some",  "true",  "with", "contains"};

class Parser {
 public:
  Parser(std::shared_ptr<const std::string> file, std::vector<Token> toks, bool v1)
      : file_(std::move(file)), toks_(std::move(toks)), v1_(v1) {}

 private:
  int nesting_ = 0;

 public:
  Module parseModule() {
    Module m;
    m.file = file_;
    m.v1 = v1_;
    m.loc = loc();
    expectIdent("package");
    TermPtr ref = parseRefOnly();
    m.package = refNames(ref, "package");
    while (isIdent("import")) m.imports.push_back(parseImport());
    while (peek().kind != Tok::End) {
      if (!peek().nlBefore && pos_ > 0 && !(prev().kind == Tok::Punct && prev().text == ";")) {
        fail(peek(), "unexpected " + describe(peek()) + ": expected a new rule on a new line");
      }
      if (isPunct(";")) {
        next();
        continue;
      }
      m.rules.push_back(parseRule());
    }
    return m;
  }

  Body parseQueryBody() {
    Body b = parseLiterals(true);
    if (peek().kind != Tok::End) fail(peek(), "unexpected " + describe(peek()));
    return b;
  }

  // A template expression: a term, possibly with `with` modifiers.
  TermPtr parseTemplateExpr() {
    Expr e = parseLiteral();
    if (peek().kind != Tok::End) fail(peek(), "unexpected " + describe(peek()));
    if (e.kind == ExprKind::Term && !e.negated && e.withs.empty()) return e.terms[0];
    if (e.kind != ExprKind::Term || e.negated) fail(peek(), "template expressions must be terms");
    // `t with ...` becomes [v | v := t with ...], of which the template takes the first value.
    static std::atomic<int> counter{0};
    auto var = std::make_shared<Term>();
    var->kind = TermKind::Var;
    var->name = "__template" + std::to_string(++counter) + "__";
    var->loc = e.loc;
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

  TermPtr parseSingleTerm() {
    TermPtr t = parseExprTerm();
    if (peek().kind != Tok::End) fail(peek(), "unexpected " + describe(peek()));
    return t;
  }

 private:
  // --- tokens --------------------------------------------------------------
  const Token& peek(std::size_t ahead = 0) const {
    std::size_t k = std::min(pos_ + ahead, toks_.size() - 1);
    return toks_[k];
  }
  const Token& prev() const { return toks_[pos_ - 1]; }
  const Token& next() {
    const Token& t = toks_[pos_];
    if (pos_ + 1 < toks_.size()) ++pos_;
    return t;
  }
  bool isPunct(std::string_view p, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::Punct && t.text == p;
  }
  bool isIdent(std::string_view name, std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    return t.kind == Tok::Ident && t.text == name && !refHead(ahead);
  }
  // A keyword directly followed by '.' or '[' is the head of a reference, not a keyword.
  bool refHead(std::size_t ahead = 0) const {
    const Token& t = peek(ahead);
    const Token& n = peek(ahead + 1);
    return t.kind == Tok::Ident && n.kind == Tok::Punct && (n.text == "." || n.text == "[") &&
           n.line == t.line && n.col == t.col + static_cast<int>(t.text.size());
  }
  Loc loc() const { return locOf(peek()); }
  Loc locOf(const Token& t) const { return Loc{file_, t.line, t.col}; }

  [[noreturn]] void fail(const Token& t, const std::string& msg) const {
    throw ParseFailure{locOf(t).Text() + ": rego_parse_error: " + msg};
  }
  static std::string describe(const Token& t) {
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
  void expectPunct(std::string_view p) {
    if (!isPunct(p))
      fail(peek(), "unexpected " + describe(peek()) + ": expected '" + std::string(p) + "'");
    next();
  }
  void expectIdent(std::string_view name) {
    if (!isIdent(name))
      fail(peek(), "unexpected " + describe(peek()) + ": expected " + std::string(name));
    next();
  }

  // --- modules -------------------------------------------------------------
  static std::vector<std::string> refNames(const TermPtr& ref, const char* what) {
    std::vector<std::string> out;
    if (ref->kind == TermKind::Var) {
      out.push_back(ref->name);
      return out;
    }
    if (ref->kind != TermKind::Ref || ref->items[0]->kind != TermKind::Var) {
      throw ParseFailure{ref->loc.Text() + ": rego_parse_error: invalid " + what + " path"};
    }
    out.push_back(ref->items[0]->name);
    for (std::size_t i = 1; i < ref->items.size(); ++i) {
      const TermPtr& t = ref->items[i];
      if (t->kind != TermKind::Scalar || !t->value.IsString()) {
        throw ParseFailure{t->loc.Text() + ": rego_parse_error: invalid " + what + " path"};
      }
      out.push_back(t->value.AsString());
    }
    return out;
  }

  Import parseImport() {
    Import im;
    im.loc = loc();
    next();
    TermPtr ref = parseRefOnly();
    im.path = refNames(ref, "import");
    const std::string& root = im.path[0];
    if (root != "data" && root != "input" && root != "future" && root != "rego") {
      throw ParseFailure{im.loc.Text() +
                         ": rego_parse_error: invalid import path: must begin with input or data"};
    }
    if (isIdent("as") && !peek().nlBefore) {
      next();
      if (peek().kind != Tok::Ident)
        fail(peek(), "unexpected " + describe(peek()) + ": expected alias name");
      im.alias = next().text;
    }
    if (root == "rego" && im.path.size() == 2 && im.path[1] == "v1") sawRegoV1_ = true;
    if (root == "future" && im.path.size() >= 2 && im.path[1] == "keywords") {
      bool all = im.path.size() == 2;
      const std::string last = im.path.back();
      kwAnd_ = kwAnd_ || all || last == "and";
      kwOr_ = kwOr_ || all || last == "or";
      kwNot_ = kwNot_ || all || last == "not";
    }
    return im;
  }

  // A reference made only of names, dots and brackets (package, import, rule heads).
  TermPtr parseRefOnly() {
    if (peek().kind != Tok::Ident)
      fail(peek(), "unexpected " + describe(peek()) + ": expected a name");
    auto var = mkVar(next());
    return parsePostfix(var, false);
  }

  RulePtr parseRule() {
    auto r = std::make_shared<Rule>();
    r->loc = loc();
    if (isIdent("default") && peek(1).kind == Tok::Ident) {
      next();
      r->isDefault = true;
    }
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
      r->head.push_back(head);
    } else {
      r->head = head->items;
    }
    if (isPunct("(") && !peek().nlBefore) {
      next();
      r->kind = RuleKind::Function;
      ++nest_;
      while (!isPunct(")")) {
        r->args.push_back(parseExprTerm());
        if (!isPunct(",")) break;
        next();
      }
      --nest_;
      expectPunct(")");
    }
    bool hasValue = false;
    if (isIdent("contains") && r->kind != RuleKind::Function) {
      next();
      r->kind = RuleKind::MultiValue;
      r->member = parseExprTerm();
    } else if (isPunct(":=") || isPunct("=")) {
      r->assign = isPunct(":=");
      next();
      r->value = parseExprTerm();
      hasValue = true;
    }
    if (r->isDefault) {
      if (!hasValue) fail(peek(), "default rules must have a value");
      if (r->kind == RuleKind::Function) {
        for (auto& a : r->args) {
          if (a->kind != TermKind::Var)
            fail(peek(), "default function arguments must be variables");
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
    if (r->kind == RuleKind::Complete && !hasValue && r->head.size() >= 2 &&
        !(r->head.back()->kind == TermKind::Scalar && r->head.back()->value.IsString())) {
      if (!v1_) {
        // p[x] { ... }: a partial set.
        r->kind = RuleKind::MultiValue;
        r->member = r->head.back();
        r->head.pop_back();
      }
    }
    if (!hasValue && r->kind != RuleKind::MultiValue) {
      auto t = std::make_shared<Term>();
      t->loc = r->loc;
      t->value = Value::Bool(true);
      r->value = t;
    }
    Rule* last = r.get();
    while (isIdent("else")) {
      if (r->kind == RuleKind::MultiValue)
        fail(peek(), "else keyword cannot be used on multi-value rules");
      auto e = std::make_shared<Rule>();
      e->loc = loc();
      next();
      e->kind = r->kind;
      e->head = r->head;
      e->args = r->args;
      if (isPunct(":=") || isPunct("=")) {
        next();
        e->value = parseExprTerm();
      } else {
        auto t = std::make_shared<Term>();
        t->loc = e->loc;
        t->value = Value::Bool(true);
        e->value = t;
      }
      if (!parseRuleBody(e->body)) {
        // `else := v` without a body always holds.
      }
      last->elseRule = e;
      last = e.get();
    }
    return r;
  }

  // Parses `if { ... }`, `if literal`, or (v0) `{ ... }`; false when there is none.
  bool parseRuleBody(Body& body) {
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

  // --- bodies --------------------------------------------------------------
  Body parseLiterals(bool query) {
    int saved = nest_;
    bool savedPair = pairIn_;
    nest_ = 0;
    pairIn_ = false;
    Body b;
    while (true) {
      while (isPunct(";")) next();
      if (query ? peek().kind == Tok::End : (isPunct("}") || isPunct("]"))) break;
      if (!query && peek().kind == Tok::End) fail(peek(), "unexpected eof token: expected '}'");
      if (!b.empty() && !peek().nlBefore && !(prev().kind == Tok::Punct && prev().text == ";")) {
        fail(peek(), "unexpected " + describe(peek()) + ": expected end of expression");
      }
      b.push_back(parseLiteral());
    }
    nest_ = saved;
    pairIn_ = savedPair;
    if (b.empty()) fail(peek(), "found empty body");
    return b;
  }

  Expr parseLiteral() {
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

  // An expression without modifiers: a term, or a unification or assignment.
  void parseSimple(Expr& e) {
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

  // `a or b` binds looser than `a and b`, which binds looser than `not a`; operands are
  // expressions or bodies in braces.
  Expr parseLogicOr() {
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

  Expr parseLogicAnd(bool afterOp) {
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

  Expr parseLogicUnary(bool afterOp) {
    Expr e;
    e.loc = loc();
    if (isIdent("not")) {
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
    if (isPunct("{") && (afterOp || braceBodyAhead())) {
      e.kind = ExprKind::And;
      e.operands.push_back(parseBraceBody());
      return e;
    }
    parseSimple(e);
    return e;
  }

  BodyPtr parseBraceBody() {
    expectPunct("{");
    auto b = std::make_shared<Body>(parseLiterals(false));
    expectPunct("}");
    return b;
  }

  // A '{' at the start of a literal opens a body when `and` or `or` follows its '}'.
  bool braceBodyAhead() const {
    int depth = 0;
    for (std::size_t k = pos_; k < toks_.size(); ++k) {
      const Token& t = toks_[k];
      if (t.kind == Tok::End) return false;
      if (t.kind != Tok::Punct) continue;
      if (t.text == "{") ++depth;
      if (t.text == "}" && --depth == 0) {
        const Token& n = peek(k + 1 - pos_);
        return n.kind == Tok::Ident && ((kwAnd_ && n.text == "and") || (kwOr_ && n.text == "or"));
      }
    }
    return false;
  }

  static BodyPtr asOperand(Expr e) {
    if (e.kind == ExprKind::And && !e.negated && e.operands.size() == 1) return e.operands[0];
    return std::make_shared<Body>(Body{std::move(e)});
  }

  TermPtr parseSomeTerm() {
    int saved = noIn_;
    noIn_ = 1;
    TermPtr t = parseRelation();
    noIn_ = saved;
    return t;
  }

  void parseWiths(Expr& e) {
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

  // --- expressions ---------------------------------------------------------
  TermPtr parseExprTerm() { return parseMembership(); }

  bool opNext(std::string_view op) const { return isPunct(op) && (nest_ > 0 || !peek().nlBefore); }

  TermPtr mkCall(const std::string& name, std::vector<TermPtr> args, Loc l) {
    auto t = std::make_shared<Term>();
    t->kind = TermKind::Call;
    t->name = name;
    t->items = std::move(args);
    t->loc = std::move(l);
    return t;
  }

  TermPtr parseMembership() {
    TermPtr lhs = parseRelation();
    // `k, v in xs` at the top of an expression.
    if (noIn_ == 0 && isPunct(",") && (nest_ == 0 || pairIn_) && inAhead()) {
      next();
      TermPtr v = parseRelation();
      Loc l = loc();
      expectIdent("in");
      TermPtr coll = parseRelation();
      lhs = mkCall("internal.member_3", {lhs, v, coll}, l);
    }
    while (noIn_ == 0 && isIdent("in") && (nest_ > 0 || !peek().nlBefore)) {
      Loc l = loc();
      next();
      TermPtr rhs = parseRelation();
      lhs = mkCall("internal.member_2", {lhs, rhs}, l);
    }
    return lhs;
  }

  // Whether ", term in" follows (a lookahead over a simple term).
  bool inAhead() const {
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
      if (depth == 0 && k > pos_ + 1 && t.nlBefore) return false;
    }
    return false;
  }

  TermPtr parseRelation() {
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
      lhs = mkCall(fn, {lhs, rhs}, l);
    }
  }

  TermPtr parseBitOr() {
    TermPtr lhs = parseBitAnd();
    while (noPipe_ == 0 && opNext("|")) {
      Loc l = loc();
      next();
      lhs = mkCall("or", {lhs, parseBitAnd()}, l);
    }
    return lhs;
  }

  TermPtr parseBitAnd() {
    TermPtr lhs = parseArith();
    while (opNext("&")) {
      Loc l = loc();
      next();
      lhs = mkCall("and", {lhs, parseArith()}, l);
    }
    return lhs;
  }

  TermPtr parseArith() {
    TermPtr lhs = parseFactor();
    while (opNext("+") || opNext("-")) {
      Loc l = loc();
      std::string op = next().text;
      lhs = mkCall(op == "+" ? "plus" : "minus", {lhs, parseFactor()}, l);
    }
    return lhs;
  }

  TermPtr parseFactor() {
    TermPtr lhs = parseUnary();
    while (opNext("*") || opNext("/") || opNext("%")) {
      Loc l = loc();
      std::string op = next().text;
      lhs = mkCall(op == "*" ? "mul" : op == "/" ? "div" : "rem", {lhs, parseUnary()}, l);
    }
    return lhs;
  }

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

  TermPtr parseUnary() {
    NestingGuard guard(nesting_);
    if (nesting_ > kMaxNesting) fail(peek(), "expression nested too deeply");
    if (isPunct("-")) {
      Token minus = next();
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

  TermPtr mkVar(const Token& t) {
    auto v = std::make_shared<Term>();
    v->kind = TermKind::Var;
    v->name = t.text;
    v->loc = locOf(t);
    return v;
  }

  TermPtr mkScalar(Value v, Loc l) {
    auto t = std::make_shared<Term>();
    t->value = std::move(v);
    t->loc = std::move(l);
    return t;
  }

  TermPtr parsePrimary() {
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
        if ((t.text == "true" || t.text == "false") && !refHead()) {
          next();
          return mkScalar(Value::Bool(t.text == "true"), l);
        }
        if (t.text == "null" && !refHead()) {
          next();
          return mkScalar(Value::Null(), l);
        }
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

  // Collection elements: `|` ends the head of a comprehension.
  TermPtr parseElement(bool first) {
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

  BodyPtr parseComprBody(const char* close) {
    next();  // '|'
    auto b = std::make_shared<Body>(parseLiterals(false));
    expectPunct(close);
    return b;
  }

  TermPtr parseArray() {
    auto t = std::make_shared<Term>();
    t->kind = TermKind::Array;
    t->loc = loc();
    next();
    ++nest_;
    if (!isPunct("]")) {
      TermPtr first = parseElement(true);
      if (isPunct("|")) {
        --nest_;
        t->kind = TermKind::ArrayCompr;
        t->key = first;
        t->body = parseComprBody("]");
        return t;
      }
      t->items.push_back(first);
      while (isPunct(",")) {
        next();
        if (isPunct("]")) break;
        t->items.push_back(parseElement(false));
      }
    }
    --nest_;
    expectPunct("]");
    return t;
  }

  TermPtr parseBrace() {
    auto t = std::make_shared<Term>();
    t->loc = loc();
    next();
    ++nest_;
    if (isPunct("}")) {
      --nest_;
      next();
      t->kind = TermKind::Object;
      return t;
    }
    TermPtr first = parseElement(true);
    if (isPunct(":")) {
      next();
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

  // Dots, brackets and calls after a term (no line break before them).
  TermPtr parsePostfix(TermPtr base, bool allowCall) {
    while (true) {
      const Token& t = peek();
      if (t.nlBefore && nest_ == 0) return base;
      if (t.kind != Tok::Punct) return base;
      if (t.text == ".") {
        // No space is allowed around the dot of a reference.
        next();
        if (peek().kind != Tok::Ident)
          fail(peek(), "unexpected " + describe(peek()) + ": expected ident");
        Token name = next();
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

  static std::size_t tokenWidth(const Token& t) { return t.text.size(); }

  static bool isCallable(const TermPtr& t) {
    if (t->kind == TermKind::Var) return true;
    if (t->kind != TermKind::Ref || t->items[0]->kind != TermKind::Var) return false;
    for (std::size_t i = 1; i < t->items.size(); ++i) {
      if (t->items[i]->kind != TermKind::Scalar || !t->items[i]->value.IsString()) return false;
    }
    return true;
  }
  static std::string callName(const TermPtr& t) {
    if (t->kind == TermKind::Var) return t->name;
    std::string s = t->items[0]->name;
    for (std::size_t i = 1; i < t->items.size(); ++i) s += "." + t->items[i]->value.AsString();
    return s;
  }

  static TermPtr appendRef(TermPtr base, TermPtr item) {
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

  // $"text {expr} text": parts become items, strings as scalars.
  TermPtr parseTemplate() {
    Token tok = next();
    auto t = std::make_shared<Term>();
    t->kind = TermKind::Template;
    t->loc = locOf(tok);
    const std::string& s = tok.text;
    std::string lit;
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
          default:
            lit += '\\';
            lit += e;
        }
        continue;
      }
      if (c == '\\' && tok.raw && i + 1 < s.size() && s[i + 1] == '{') {
        lit += '{';
        i += 2;
        continue;
      }
      if (c == '{') {
        std::size_t j = SkipTemplateExpr(s, i + 1);
        if (j == std::string::npos) fail(tok, "unterminated template expression");
        flush();
        std::string inner = s.substr(i + 1, j - i - 1);
        auto lexed = Lex(file_ ? *file_ : "template", inner);
        if (lexed.err) fail(tok, "invalid template expression: " + lexed.err.Text());
        Parser sub(file_, std::move(lexed.value), v1_);
        TermPtr e;
        try {
          e = sub.parseTemplateExpr();
        } catch (const ParseFailure& f) {
          fail(tok, "invalid template expression: " + f.text);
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

errors::Result<Module> parseAs(std::string_view file, std::string_view text, bool v1, bool* sawV1) {
  auto toks = Lex(file, text);
  if (toks.err) return {Module{}, toks.err};
  Parser p(std::make_shared<const std::string>(file), std::move(toks.value), v1);
  try {
    Module m = p.parseModule();
    if (sawV1) *sawV1 = p.sawRegoV1_;
    return {std::move(m), nullptr};
  } catch (const ParseFailure& f) {
    if (sawV1) *sawV1 = p.sawRegoV1_;
    return {Module{}, errors::New(f.text)};
  }
}

}  // namespace

namespace {

// METADATA comment blocks: "# METADATA" and the comment lines after it hold YAML that
// annotates what the next line starts (the package or a rule). By that line's number.
std::map<int, Value> Annotations(std::string_view text) {
  std::map<int, Value> out;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto trimmed = [](const std::string& l) {
    std::size_t a = l.find_first_not_of(" \t\r");
    return a == std::string::npos ? std::string() : l.substr(a);
  };
  const Builtin* yaml = FindBuiltin("yaml.unmarshal");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string t = trimmed(lines[i]);
    if (t.rfind("# METADATA", 0) != 0 || trimmed(t.substr(1)) != "METADATA") continue;
    std::string doc;
    std::size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      std::string c = trimmed(lines[j]);
      if (c.empty() || c[0] != '#') break;
      c.erase(0, 1);
      if (!c.empty() && c[0] == ' ') c.erase(0, 1);
      doc += c + "\n";
    }
    while (j < lines.size() && trimmed(lines[j]).empty()) ++j;
    BuiltinContext bc;
    Value parsed;
    Value arg = Value::String(doc);
    if (!yaml || yaml->fn(bc, std::span<const Value>(&arg, 1), &parsed) || !parsed.IsObject())
      continue;
    MemberList m;
    for (const auto& [k, v] : parsed.Members()) {
      if (k == Value::String("authors") && v.IsArray()) {
        // "Name <email>" becomes {"name": ..., "email": ...}.
        ValueList authors;
        for (const Value& a : v.Items()) {
          if (!a.IsString()) {
            authors.push_back(a);
            continue;
          }
          std::string s = a.AsString();
          MemberList am;
          std::size_t lt = s.rfind('<');
          if (lt != std::string::npos && s.back() == '>') {
            std::string name = trimmed(s.substr(0, lt));
            while (!name.empty() && name.back() == ' ') name.pop_back();
            if (!name.empty()) am.emplace_back(Value::String("name"), Value::String(name));
            am.emplace_back(Value::String("email"),
                            Value::String(s.substr(lt + 1, s.size() - lt - 2)));
          } else {
            am.emplace_back(Value::String("name"), Value::String(s));
          }
          authors.push_back(Value::Object(std::move(am)));
        }
        m.emplace_back(k, Value::Array(std::move(authors)));
      } else {
        m.emplace_back(k, v);
      }
    }
    out[static_cast<int>(j) + 1] = Value::Object(std::move(m));
  }
  return out;
}

void Annotate(Module& m, std::string_view text) {
  if (text.find("METADATA") == std::string_view::npos) return;
  auto notes = Annotations(text);
  auto with = [](Value v, const char* scope) {
    if (v.Find("scope")) return v;
    MemberList members = v.Members();
    members.emplace_back(Value::String("scope"), Value::String(scope));
    return Value::Object(std::move(members));
  };
  if (auto it = notes.find(m.loc.line); it != notes.end())
    m.annotations = with(it->second, "package");
  for (RulePtr& r : m.rules) {
    if (auto it = notes.find(r->loc.line); it != notes.end())
      r->annotations = with(it->second, "rule");
  }
}

}  // namespace

errors::Result<Module> ParseModule(std::string_view file, std::string_view text, Syntax syntax) {
  auto annotated = [&](errors::Result<Module> r) {
    if (!r.err) Annotate(r.value, text);
    return r;
  };
  if (syntax == Syntax::V0) return annotated(parseAs(file, text, false, nullptr));
  bool sawV1 = false;
  auto r = parseAs(file, text, true, &sawV1);
  if (!r.err || syntax == Syntax::V1 || sawV1) return annotated(std::move(r));
  auto r0 = parseAs(file, text, false, nullptr);
  if (!r0.err) return annotated(std::move(r0));
  return r;
}

errors::Result<Body> ParseQuery(std::string_view text, bool v0) {
  auto toks = Lex("query", text);
  if (toks.err) return {Body{}, toks.err};
  Parser p(std::make_shared<const std::string>("query"), std::move(toks.value), !v0);
  try {
    return {p.parseQueryBody(), nullptr};
  } catch (const ParseFailure& f) {
    return {Body{}, errors::New(f.text)};
  }
}

errors::Result<TermPtr> ParseTerm(std::string_view text) {
  auto toks = Lex("term", text);
  if (toks.err) return {nullptr, toks.err};
  Parser p(std::make_shared<const std::string>("term"), std::move(toks.value), true);
  try {
    return {p.parseSingleTerm(), nullptr};
  } catch (const ParseFailure& f) {
    return {nullptr, errors::New(f.text)};
  }
}

}  // namespace tester::rego
