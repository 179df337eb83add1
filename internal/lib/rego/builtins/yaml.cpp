// YAML built-ins: yaml.marshal, yaml.unmarshal, yaml.is_valid.

#include <yaml-cpp/yaml.h>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

// Recurses through the node tree. A plain scalar gets its kind from its text: null words first,
// then booleans, then numbers, else string. The keys argument is passed down so nested maps treat
// their keys like the top one.
Value FromYaml(const YAML::Node& n, YamlKeys keys) {
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Value::Null();
    case YAML::NodeType::Scalar: {
      const std::string& s = n.Scalar();
      // yaml-cpp gives quoted scalars the tag "!", so "123" in quotes stays a string while a bare
      // 123 goes on to become a number. This test must come before the text checks.
      if (n.Tag() == "!") return Value::String(s);
      if (s == "null" || s == "~" || s.empty()) return Value::Null();
      if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
      if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
      Value num = Value::NumberFromText(s);
      if (num.defined()) return num;
      return Value::String(s);
    }
    case YAML::NodeType::Sequence: {
      ValueList items;
      for (const auto& x : n) items.push_back(FromYaml(x, keys));
      return Value::Array(std::move(items));
    }
    case YAML::NodeType::Map: {
      MemberList m;
      for (const auto& kv : n) {
        // In kStrings mode a scalar key keeps its source text, so the key 1 becomes "1" instead of
        // a number.
        Value k = keys == YamlKeys::kStrings && kv.first.IsScalar()
                      ? Value::String(kv.first.Scalar())
                      : FromYaml(kv.first, keys);
        // Keys that are not scalars, such as a sequence or null, become strings holding their JSON
        // text.
        if (keys == YamlKeys::kStrings && !k.IsString()) k = Value::String(k.ToJson());
        m.emplace_back(std::move(k), FromYaml(kv.second, keys));
      }
      return Value::Object(std::move(m));
    }
  }
  return Value::Null();
}

void ToYaml(const Value& v, YAML::Emitter& e) {
  switch (v.kind()) {
    case Kind::Null:
    case Kind::Undefined:
      e << YAML::Null;
      break;
    case Kind::Bool:
      e << v.AsBool();
      break;
    case Kind::Number:
      e << v.NumberText();
      break;
    case Kind::String: {
      // Strings that would read back as another kind are quoted.
      const std::string& s = v.AsString();
      bool ambiguous = s.empty() || Value::NumberFromText(s).defined() || s == "null" ||
                       s == "true" || s == "false" || s == "~";
      if (ambiguous) e << YAML::DoubleQuoted;
      e << s;
      break;
    }
    // Sets are written as plain sequences, so they read back as arrays.
    case Kind::Array:
    case Kind::Set:
      e << YAML::BeginSeq;
      for (const Value& x : v.Items()) ToYaml(x, e);
      e << YAML::EndSeq;
      break;
    case Kind::Object:
      e << YAML::BeginMap;
      for (const auto& [k, x] : v.Members()) {
        // The emitter needs the Key and Value markers before each half of a pair. Keys go through
        // ToYaml too, so they need not be strings.
        e << YAML::Key;
        ToYaml(k, e);
        e << YAML::Value;
        ToYaml(x, e);
      }
      e << YAML::EndMap;
      break;
  }
}

errors::Err YamlUnmarshal(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString(names::kYamlUnmarshal, a, 0));
  auto parsed = ParseYaml(a[0].AsString());
  // ParseYaml turns exceptions into an error value, so this handler needs no try block.
  if (parsed.err) return BuiltinErr(names::kYamlUnmarshal, parsed.err.Text());
  *out = std::move(parsed.value);
  return nullptr;
}

// A non-string operand gives false here, whereas yaml.unmarshal reports an error for it.
errors::Err YamlIsValid(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0].IsString() && !ParseYaml(a[0].AsString()).err);
  return nullptr;
}

errors::Err YamlMarshal(BuiltinContext&, Args a, Value* out) {
  try {
    YAML::Emitter e;
    ToYaml(a[0], e);
    // The emitter records misuse in its state instead of throwing, so it has to be asked before
    // its text is used.
    if (!e.good()) return BuiltinErr("yaml.marshal", e.GetLastError());
    *out = Value::String(std::string(e.c_str()) + "\n");
  } catch (const std::exception& ex) {
    return BuiltinErr("yaml.marshal", ex.what());
  }
  return nullptr;
}

}  // namespace

void RegisterYamlFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {names::kYamlUnmarshal, 1, YamlUnmarshal},
      {"yaml.is_valid", 1, YamlIsValid},
      {"yaml.marshal", 1, YamlMarshal},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi

namespace tester::rego {

errors::Result<Value> ParseYaml(const std::string& text, YamlKeys keys) {
  try {
    // The conversion runs inside the try as well, so a failure while walking the nodes is reported
    // like a syntax error.
    return {bi::FromYaml(YAML::Load(text), keys), nullptr};
  } catch (const YAML::Exception& ex) {
    // yaml-cpp's wording for unclosed flow collections, in the words policies expect.
    std::string msg = ex.msg;
    if (msg == YAML::ErrorMsg::END_OF_SEQ_FLOW) msg = "did not find expected ',' or ']'";
    if (msg == YAML::ErrorMsg::END_OF_MAP_FLOW) msg = "did not find expected ',' or '}'";
    return {Value(), errors::New("yaml: line " + std::to_string(ex.mark.line + 1) + ": " + msg)};
  } catch (const std::exception& ex) {
    return {Value(), errors::New(ex.what())};
  }
}

}  // namespace tester::rego
