// strings.render_template: a text/template subset.

#include <algorithm>
#include <cstring>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

// Text, {{.field.path}}, {{$var}}, {{if}}/{{else}}/{{end}}, {{range [$i, $v :=] x}} and
// {{with x}}, with "{{-" and "-}}" trimming. A missing field prints "<undefined>".
struct TmplNode {
  enum Kind { Text, Print, If, Range, With } kind = Text;
  std::string text;  // Text; otherwise the operand
  std::string keyVar, valVar;
  std::vector<TmplNode> body, elseBody;
};

// Deeper nesting of if/with/range is refused, so that parsing and rendering (both
// recursive) stay well within a thread's stack.
constexpr int kMaxTemplateDepth = 1000;

struct TmplParser {
  std::vector<std::pair<bool, std::string>> parts;  // (is action, text)
  std::size_t pos = 0;
  int depth = 0;  // of the blocks being parsed
  std::string err;

  bool split(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t open = s.find("{{", i);
      std::string text = s.substr(i, open == std::string::npos ? std::string::npos : open - i);
      if (open == std::string::npos) {
        parts.emplace_back(false, text);
        break;
      }
      std::size_t close = s.find("}}", open + 2);
      if (close == std::string::npos) {
        err = "template: unclosed action";
        return false;
      }
      std::string act = s.substr(open + 2, close - open - 2);
      bool trimLeft = act.starts_with("-") && act.size() > 1 && act[1] == ' ';
      bool trimRight = act.ends_with("-") && act.size() > 1 && act[act.size() - 2] == ' ';
      if (trimLeft) {
        act.erase(0, 1);
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
      }
      if (trimRight) act.pop_back();
      parts.emplace_back(false, text);
      std::size_t a = act.find_first_not_of(' '), b = act.find_last_not_of(' ');
      parts.emplace_back(true, a == std::string::npos ? "" : act.substr(a, b - a + 1));
      i = close + 2;
      if (trimRight) {
        while (i < s.size() && std::strchr(" \t\r\n", s[i])) ++i;
      }
    }
    return true;
  }

  // Nodes up to {{end}} or {{else}} (returned in *term), or the end.
  bool list(std::vector<TmplNode>* out, std::string* term) {
    while (pos < parts.size()) {
      auto [action, text] = parts[pos++];
      if (!action) {
        if (!text.empty()) out->push_back(TmplNode{TmplNode::Text, text, "", "", {}, {}});
        continue;
      }
      if (text.starts_with("/*")) continue;
      if (text == "end" || text == "else") {
        *term = text;
        return true;
      }
      if (text == "if" || text == "with" || text == "range") {
        err = "template: missing value for " + text;
        return false;
      }
      TmplNode n;
      std::string rest;
      if (text.starts_with("if ")) {
        n.kind = TmplNode::If;
        rest = text.substr(3);
      } else if (text.starts_with("with ")) {
        n.kind = TmplNode::With;
        rest = text.substr(5);
      } else if (text.starts_with("range ")) {
        n.kind = TmplNode::Range;
        rest = text.substr(6);
        std::size_t assign = rest.find(":=");
        if (assign != std::string::npos) {
          std::string vars = rest.substr(0, assign);
          rest = rest.substr(assign + 2);
          std::size_t comma = vars.find(',');
          auto trim = [](std::string v) {
            std::size_t a = v.find_first_not_of(' '), b = v.find_last_not_of(' ');
            return a == std::string::npos ? std::string() : v.substr(a, b - a + 1);
          };
          if (comma == std::string::npos) {
            n.valVar = trim(vars);
          } else {
            n.keyVar = trim(vars.substr(0, comma));
            n.valVar = trim(vars.substr(comma + 1));
          }
        }
      } else {
        n.kind = TmplNode::Print;
        rest = text;
      }
      std::size_t a = rest.find_first_not_of(' '), b = rest.find_last_not_of(' ');
      n.text = a == std::string::npos ? "" : rest.substr(a, b - a + 1);
      if (n.text.empty()) {
        err = "template: missing value for command";
        return false;
      }
      if (n.kind != TmplNode::Print) {
        if (++depth > kMaxTemplateDepth) {
          err = "template: nesting too deep";
          return false;
        }
        std::string t;
        if (!list(&n.body, &t)) return false;
        if (t == "else") {
          if (!list(&n.elseBody, &t)) return false;
        }
        --depth;
        if (t != "end") {
          err = "template: unexpected EOF";
          return false;
        }
      }
      out->push_back(std::move(n));
    }
    term->clear();
    return true;
  }
};

struct TmplEval {
  Value root;
  std::vector<std::pair<std::string, Value>> vars;

  static bool Field(Value* v, const std::string& path) {
    std::size_t i = 0;
    while (i < path.size()) {
      std::size_t dot = path.find('.', i);
      std::string name = path.substr(i, dot == std::string::npos ? std::string::npos : dot - i);
      i = dot == std::string::npos ? path.size() : dot + 1;
      if (name.empty()) continue;
      const Value* m = v->IsObject() ? v->Find(std::string_view(name)) : nullptr;
      if (!m) return false;
      *v = *m;
    }
    return true;
  }

  // The operand's value; false when it is missing.
  bool operand(const std::string& op, const Value& dot, Value* out) {
    if (op.starts_with(".")) {
      *out = dot;
      return Field(out, op.substr(1));
    }
    if (op.starts_with("$")) {
      std::size_t d = op.find('.');
      std::string name = op.substr(0, d);
      bool found = false;
      if (name == "$") {
        *out = root;
        found = true;
      }
      for (auto it = vars.rbegin(); !found && it != vars.rend(); ++it) {
        if (it->first == name) {
          *out = it->second;
          found = true;
        }
      }
      if (!found) return false;
      return d == std::string::npos || Field(out, op.substr(d + 1));
    }
    if (op.starts_with("\"")) {
      auto r = ParseJson(op);
      *out = r.value;
      return !r.err;
    }
    Value n = Value::NumberFromText(op);
    if (n.defined()) {
      *out = n;
      return true;
    }
    if (op == "true" || op == "false") {
      *out = Value::Bool(op == "true");
      return true;
    }
    if (op == "nil") {
      *out = Value::Null();
      return true;
    }
    return false;
  }

  static bool Truth(bool found, const Value& v) {
    if (!found || v.IsNull() || v.IsFalse()) return false;
    if (v.IsString()) return !v.AsString().empty();
    if (v.IsNumber()) return !(v == Value::Int(0));
    if (v.IsArray() || v.IsSet()) return !v.Items().empty();
    if (v.IsObject()) return !v.Members().empty();
    return true;
  }

  static std::string Print(const Value& v) {
    if (v.IsString()) return v.AsString();
    if (v.IsNull()) return "<nil>";
    if (v.IsArray() || v.IsSet()) {
      std::string s = "[";
      for (std::size_t i = 0; i < v.Items().size(); ++i) {
        if (i) s += " ";
        s += Print(v.Items()[i]);
      }
      return s + "]";
    }
    if (v.IsObject()) {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, x] : v.Members()) {
        if (!first) s += " ";
        first = false;
        s += Print(k) + ":" + Print(x);
      }
      return s + "]";
    }
    return v.ToJson();
  }

  void run(const std::vector<TmplNode>& nodes, const Value& dot, std::string* out) {
    for (const TmplNode& n : nodes) {
      Value v;
      bool found = n.kind == TmplNode::Text ? false : operand(n.text, dot, &v);
      switch (n.kind) {
        case TmplNode::Text:
          *out += n.text;
          break;
        case TmplNode::Print:
          *out += found ? Print(v) : "<undefined>";
          break;
        case TmplNode::If:
          run(Truth(found, v) ? n.body : n.elseBody, dot, out);
          break;
        case TmplNode::With:
          if (Truth(found, v)) {
            run(n.body, v, out);
          } else {
            run(n.elseBody, dot, out);
          }
          break;
        case TmplNode::Range: {
          std::vector<std::pair<Value, Value>> items;
          if (found && (v.IsArray() || v.IsSet())) {
            for (std::size_t i = 0; i < v.Items().size(); ++i)
              items.emplace_back(Value::Int(static_cast<std::int64_t>(i)), v.Items()[i]);
          } else if (found && v.IsObject()) {
            for (const auto& [k, x] : v.Members()) items.emplace_back(k, x);
            std::sort(items.begin(), items.end());
          }
          if (items.empty()) {
            run(n.elseBody, dot, out);
            break;
          }
          for (const auto& [k, x] : items) {
            std::size_t mark = vars.size();
            if (!n.keyVar.empty()) vars.emplace_back(n.keyVar, k);
            if (!n.valVar.empty()) vars.emplace_back(n.valVar, x);
            run(n.body, x, out);
            vars.resize(mark);
          }
          break;
        }
      }
    }
  }
};

errors::Err StringsRenderTemplate(BuiltinContext&, Args a, Value* out) {
  const char* fn = "strings.render_template";
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  REGO_RETURN_IF_ERROR(Want(fn, a, 1, Kind::Object));
  TmplParser p;
  std::vector<TmplNode> nodes;
  std::string term;
  if (!p.split(a[0].AsString()) || !p.list(&nodes, &term)) return BuiltinErr(fn, p.err);
  if (!term.empty()) return BuiltinErr(fn, "template: unexpected {{" + term + "}}");
  TmplEval e;
  e.root = a[1];
  std::string text;
  e.run(nodes, a[1], &text);
  *out = Value::String(std::move(text));
  return nullptr;
}

}  // namespace

void RegisterTemplateFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"strings.render_template", 2, StringsRenderTemplate},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
