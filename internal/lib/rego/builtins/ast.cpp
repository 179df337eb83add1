// rego.parse_module: a module as its abstract syntax tree.

#include "internal/lib/rego/builtins/support.h"
#include "internal/lib/rego/syntax/parser.h"

namespace tester::rego::bi {

namespace {

Value Str(const std::string& s) { return Value::String(s); }

Value Typed(const char* type, Value v) {
  return Value::Object({{Str("type"), Str(type)}, {Str("value"), std::move(v)}});
}

Value BodyDoc(const Body& b);

Value ValueDoc(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return Value::Object({{Str("type"), Str("null")}});
    case Kind::Bool:
      return Typed("boolean", v);
    case Kind::Number:
      return Typed("number", v);
    case Kind::String:
      return Typed("string", v);
    case Kind::Array:
    case Kind::Set: {
      ValueList items;
      for (const Value& x : v.Items()) items.push_back(ValueDoc(x));
      return Typed(v.IsArray() ? "array" : "set", Value::Array(std::move(items)));
    }
    case Kind::Object: {
      ValueList items;
      for (const auto& [k, x] : v.Members())
        items.push_back(Value::Array({ValueDoc(k), ValueDoc(x)}));
      return Typed("object", Value::Array(std::move(items)));
    }
    default:
      return Value::Object({{Str("type"), Str("null")}});
  }
}

// A function name as the reference that calls it: count, time.now_ns -> [time, "now_ns"].
Value NameRef(const std::string& name) {
  ValueList items;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string part = name.substr(start, dot == std::string::npos ? dot : dot - start);
    items.push_back(items.empty() ? Typed("var", Str(part)) : Typed("string", Str(part)));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return Typed("ref", Value::Array(std::move(items)));
}

Value TermDoc(const TermPtr& t) {
  if (!t) return Value::Null();
  auto list = [](const std::vector<TermPtr>& ts) {
    ValueList items;
    for (const TermPtr& x : ts) items.push_back(TermDoc(x));
    return Value::Array(std::move(items));
  };
  switch (t->kind) {
    case TermKind::Scalar:
      return ValueDoc(t->value);
    case TermKind::Var:
      return Typed("var", Str(t->name));
    case TermKind::Ref:
      return Typed("ref", list(t->items));
    case TermKind::Array:
      return Typed("array", list(t->items));
    case TermKind::Set:
      return Typed("set", list(t->items));
    case TermKind::Template:
      return Typed("templatestring", list(t->items));
    case TermKind::Object: {
      ValueList items;
      for (const auto& [k, v] : t->pairs) items.push_back(Value::Array({TermDoc(k), TermDoc(v)}));
      return Typed("object", Value::Array(std::move(items)));
    }
    case TermKind::Call: {
      ValueList items{NameRef(t->name)};
      for (const TermPtr& x : t->items) items.push_back(TermDoc(x));
      return Typed("call", Value::Array(std::move(items)));
    }
    case TermKind::ArrayCompr:
    case TermKind::SetCompr:
      return Typed(
          t->kind == TermKind::ArrayCompr ? "arraycomprehension" : "setcomprehension",
          Value::Object({{Str("term"), TermDoc(t->key)}, {Str("body"), BodyDoc(*t->body)}}));
    case TermKind::ObjectCompr:
      return Typed("objectcomprehension", Value::Object({{Str("key"), TermDoc(t->key)},
                                                         {Str("value"), TermDoc(t->val)},
                                                         {Str("body"), BodyDoc(*t->body)}}));
  }
  return Value::Null();
}

Value ExprDoc(const Expr& e, std::size_t index) {
  MemberList m;
  m.emplace_back(Str("index"), Value::Int(static_cast<std::int64_t>(index)));
  if (e.negated) m.emplace_back(Str("negated"), Value::Bool(true));
  auto call = [](const char* op, const std::vector<TermPtr>& args) {
    ValueList items{NameRef(op)};
    for (const TermPtr& a : args) items.push_back(TermDoc(a));
    return Value::Array(std::move(items));
  };
  Value terms;
  switch (e.kind) {
    case ExprKind::Term: {
      const TermPtr& t = e.terms[0];
      terms = t->kind == TermKind::Call ? call(t->name.c_str(), t->items) : TermDoc(t);
      break;
    }
    case ExprKind::Unify:
      terms = call("eq", e.terms);
      break;
    case ExprKind::Assign:
      terms = call("assign", e.terms);
      break;
    case ExprKind::SomeDecl: {
      ValueList vars;
      for (const TermPtr& t : e.terms) vars.push_back(TermDoc(t));
      terms = Typed("some", Value::Array(std::move(vars)));
      break;
    }
    case ExprKind::SomeIn: {
      std::vector<TermPtr> args;
      for (const TermPtr& t : e.terms) {
        if (t) args.push_back(t);
      }
      ValueList items{NameRef(args.size() == 3 ? "internal.member_3" : "internal.member_2")};
      for (const TermPtr& a : args) items.push_back(TermDoc(a));
      terms = Typed("some", Value::Array({Typed("call", Value::Array(std::move(items)))}));
      break;
    }
    case ExprKind::Every: {
      MemberList ev;
      if (e.terms[0]) ev.emplace_back(Str("key"), TermDoc(e.terms[0]));
      ev.emplace_back(Str("value"), TermDoc(e.terms[1]));
      ev.emplace_back(Str("domain"), TermDoc(e.terms[2]));
      ev.emplace_back(Str("body"), BodyDoc(*e.body));
      terms = Typed("every", Value::Object(std::move(ev)));
      break;
    }
    case ExprKind::And:
    case ExprKind::Or: {
      ValueList ops;
      for (const BodyPtr& b : e.operands) ops.push_back(BodyDoc(*b));
      terms = Typed(e.kind == ExprKind::And ? "and" : "or", Value::Array(std::move(ops)));
      break;
    }
  }
  m.emplace_back(Str("terms"), terms);
  if (!e.withs.empty()) {
    ValueList ws;
    for (const With& w : e.withs)
      ws.push_back(
          Value::Object({{Str("target"), TermDoc(w.target)}, {Str("value"), TermDoc(w.value)}}));
    m.emplace_back(Str("with"), Value::Array(std::move(ws)));
  }
  return Value::Object(std::move(m));
}

Value BodyDoc(const Body& b) {
  ValueList items;
  for (std::size_t i = 0; i < b.size(); ++i) items.push_back(ExprDoc(b[i], i));
  return Value::Array(std::move(items));
}

Value RuleDoc(const Rule& r) {
  MemberList head;
  head.emplace_back(Str("name"), Str(r.head[0]->name));
  ValueList ref;
  for (const TermPtr& t : r.head) ref.push_back(TermDoc(t));
  head.emplace_back(Str("ref"), Value::Array(std::move(ref)));
  if (!r.args.empty()) {
    ValueList args;
    for (const TermPtr& a : r.args) args.push_back(TermDoc(a));
    head.emplace_back(Str("args"), Value::Array(std::move(args)));
  }
  if (r.member) head.emplace_back(Str("key"), TermDoc(r.member));
  if (r.value) head.emplace_back(Str("value"), TermDoc(r.value));
  if (r.assign) head.emplace_back(Str("assign"), Value::Bool(true));
  MemberList m;
  if (r.isDefault) m.emplace_back(Str("default"), Value::Bool(true));
  m.emplace_back(Str("head"), Value::Object(std::move(head)));
  // A rule without a body holds unconditionally: its body is `true`.
  m.emplace_back(
      Str("body"),
      r.body.empty()
          ? Value::Array({Value::Object({{Str("index"), Value::Int(0)},
                                         {Str("terms"), Typed("boolean", Value::Bool(true))}})})
          : BodyDoc(r.body));
  if (r.elseRule) m.emplace_back(Str("else"), RuleDoc(*r.elseRule));
  return Value::Object(std::move(m));
}

Value ModuleDoc(const Module& mod) {
  ValueList path{Typed("var", Str("data"))};
  for (std::size_t i = 0; i < mod.package.size(); ++i) {
    if (i == 0 && mod.package[0] == "data") continue;
    path.push_back(Typed("string", Str(mod.package[i])));
  }
  ValueList imports;
  for (const Import& im : mod.imports) {
    ValueList items;
    for (const std::string& p : im.path)
      items.push_back(items.empty() ? Typed("var", Str(p)) : Typed("string", Str(p)));
    MemberList m;
    m.emplace_back(Str("path"), Typed("ref", Value::Array(std::move(items))));
    if (!im.alias.empty()) m.emplace_back(Str("alias"), Str(im.alias));
    imports.push_back(Value::Object(std::move(m)));
  }
  ValueList rules;
  for (const RulePtr& r : mod.rules) rules.push_back(RuleDoc(*r));
  MemberList m;
  m.emplace_back(Str("package"), Value::Object({{Str("path"), Value::Array(std::move(path))}}));
  if (!imports.empty()) m.emplace_back(Str("imports"), Value::Array(std::move(imports)));
  if (!rules.empty()) m.emplace_back(Str("rules"), Value::Array(std::move(rules)));
  return Value::Object(std::move(m));
}

errors::Err RegoParseModule(BuiltinContext&, Args a, Value* out) {
  const char* fn = "rego.parse_module";
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  REGO_RETURN_IF_ERROR(WantString(fn, a, 1));
  auto m = ParseModule(a[0].AsString(), a[1].AsString());
  if (m.err) return BuiltinErr(fn, m.err.Text());
  *out = ModuleDoc(m.value);
  return nullptr;
}

}  // namespace

void RegisterAstFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"rego.parse_module", 2, RegoParseModule},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
