// Type built-ins: is_*, type_name, to_number.

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err IsNumber(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0].IsNumber());
  return nullptr;
}

errors::Err IsString(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0].IsString());
  return nullptr;
}

errors::Err IsBoolean(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0].IsBool());
  return nullptr;
}

errors::Err IsArray(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0].IsArray());
  return nullptr;
}

errors::Err IsSet(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0].IsSet());
  return nullptr;
}

errors::Err IsObject(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0].IsObject());
  return nullptr;
}

errors::Err IsNull(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0].IsNull());
  return nullptr;
}

errors::Err TypeName(BuiltinContext&, Args a, Value* out) {
  *out = Value::String(std::string(TypeName(a[0])));
  return nullptr;
}

errors::Err ToNumber(BuiltinContext&, Args a, Value* out) {
  switch (a[0].kind()) {
    case Kind::Null:
      *out = Value::Int(0);
      return nullptr;
    case Kind::Bool:
      *out = Value::Int(a[0].AsBool() ? 1 : 0);
      return nullptr;
    case Kind::Number:
      *out = a[0];
      return nullptr;
    case Kind::String: {
      const std::string& s = a[0].AsString();
      Value v = Value::NumberFromText(s);
      std::string lower = Lower(s);
      if (!lower.empty() && (lower[0] == '-' || lower[0] == '+')) lower.erase(0, 1);
      if (lower == "nan" || lower == "inf" || lower == "infinity") {
        return TypeErr("to_number", "operand 1 must be a finite number but got " + s);
      }
      if (!v.defined() || s.empty() || s[0] == '+' || s.find_first_of("xX") != std::string::npos) {
        return BuiltinErr("to_number", "strconv.ParseFloat: parsing " + Value::String(s).ToJson() +
                                           ": invalid syntax");
      }
      *out = v;
      return nullptr;
    }
    default:
      return OperandError("to_number", 1, "one of {boolean, null, number, string}", a[0]);
  }
}

}  // namespace

void RegisterTypesFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"is_number", 1, IsNumber}, {"is_string", 1, IsString}, {"is_boolean", 1, IsBoolean},
      {"is_array", 1, IsArray},   {"is_set", 1, IsSet},       {"is_object", 1, IsObject},
      {"is_null", 1, IsNull},     {"type_name", 1, TypeName}, {"to_number", 1, ToNumber},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
