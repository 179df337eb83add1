#include "internal/lib/rego/builtins/graphql/values.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <unordered_set>

#include "internal/lib/rego/builtins/graphql/parser.h"

namespace tester::rego::bi::graphql {

namespace {

bool FitsInt32(const std::string& raw) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(raw.c_str(), &end, 10);
  return errno == 0 && end != nullptr && *end == '\0' && v >= INT32_MIN && v <= INT32_MAX;
}

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ValueText(const Value& value, int depth) {
  if (depth > kMaxDepth) return "...";
  const std::string& raw = Text(value, "Raw");
  switch (KindOf(value)) {
    case kVariable: return "$" + raw;
    case kString:
    case kBlock: return Quoted(raw);
    case kList:
    case kObject: {
      const bool list = KindOf(value) == kList;
      std::string out = list ? "[" : "{";
      bool first = true;
      for (const Value& child : Items(value, "Children")) {
        if (!first) out += ", ";
        first = false;
        if (!list) out += Text(child, "Name") + ": ";
        out += ValueText(Member(child, "Value"), depth + 1);
      }
      return out + (list ? "]" : "}");
    }
    default: return raw;
  }
}

class Checker {
 public:
  Checker(const Schema& schema, std::vector<VariableUse>* uses) : schema_(schema), uses_(uses) {}

  Problem Check(const Value& value, std::string_view type, bool hasDefault, int depth) {
    if (depth > kMaxDepth) return {"the value nests deeper than " + std::to_string(kMaxDepth) + " levels", &value};
    const int kind = KindOf(value);
    if (kind == kVariable) {
      if (uses_ != nullptr) uses_->push_back({&value, std::string(type), hasDefault});
      return {};
    }
    if (kind == kNull) {
      if (IsNonNull(type)) return expected(value, type);
      return {};
    }
    if (kind < 0) return {"Expected value of type \"" + std::string(type) + "\", found no value", &value};
    if (IsList(type)) {
      const std::string_view elem = ElementOf(type);
      if (kind != kList) return Check(value, elem, false, depth + 1);
      for (const Value& child : Items(value, "Children")) {
        if (Problem p = Check(Member(child, "Value"), elem, false, depth + 1); !p.ok()) {
          return p;
        }
      }
      return {};
    }
    const TypeDef* def = schema_.Type(NamedOf(type));
    if (def == nullptr || !def->IsInput()) return {};  // the type's own rule reports it
    if (def->kind == "INPUT_OBJECT") return inputObject(value, *def, type, depth);
    if (def->kind == "ENUM") {
      if (kind != kEnum) return expected(value, type);
      if (!def->HasEnumValue(Text(value, "Raw"))) {
        return {"Value \"" + Text(value, "Raw") + "\" does not exist in \"" + def->name + "\" enum",
                &value};
      }
      return {};
    }
    const std::string& name = def->name;
    if (name != "Int" && name != "Float" && name != "String" && name != "Boolean" && name != "ID") {
      // A scalar of the schema's own takes any literal (only its implementation knows),
      // with the variables in it.
      variablesIn(value, depth);
      return {};
    }
    const bool fits = name == "Int"      ? kind == kInt && FitsInt32(Text(value, "Raw"))
                      : name == "Float"  ? kind == kInt || kind == kFloat
                      : name == "String" ? kind == kString || kind == kBlock
                      : name == "ID"     ? kind == kString || kind == kBlock || kind == kInt
                                         : kind == kBoolean;
    return fits ? Problem{} : expected(value, type);
  }

 private:
  Problem inputObject(const Value& value, const TypeDef& def, std::string_view type,
                           int depth) {
    if (KindOf(value) != kObject) return expected(value, type);
    std::unordered_set<std::string> seen;
    for (const Value& child : Items(value, "Children")) {
      const std::string& name = Text(child, "Name");
      if (!seen.insert(name).second) {
        return {"There can be only one input field named \"" + name + "\"", &child};
      }
      const InputValueDef* field = def.InputField(name);
      if (field == nullptr) {
        return {"Field \"" + name + "\" is not defined by type \"" + def.name + "\"", &child};
      }
      if (Problem p = Check(Member(child, "Value"), field->type,
                                 field->defaultValue.defined(), depth + 1);
          !p.ok()) {
        return p;
      }
    }
    for (const InputValueDef& field : def.inputFields) {
      if (IsNonNull(field.type) && !field.defaultValue.defined() && seen.count(field.name) == 0) {
        return {"Field \"" + def.name + "." + field.name + "\" of required type \"" + field.type +
                    "\" was not provided",
                &value};
      }
    }
    return {};
  }

  // Notes the variables of a literal whose parts have no type to check them against.
  void variablesIn(const Value& value, int depth) {
    if (depth > kMaxDepth || uses_ == nullptr) return;
    if (KindOf(value) == kVariable) {
      uses_->push_back({&value, "", false});
      return;
    }
    for (const Value& child : Items(value, "Children")) variablesIn(Member(child, "Value"), depth + 1);
  }

  static Problem expected(const Value& value, std::string_view type) {
    return {"Expected value of type \"" + std::string(type) + "\", found " + ValueText(value, 0),
            &value};
  }

  const Schema& schema_;
  std::vector<VariableUse>* uses_;
};

}  // namespace

Problem CheckValue(const Schema& schema, const Value& value, std::string_view type,
                        bool hasDefault, std::vector<VariableUse>* uses) {
  return Checker(schema, uses).Check(value, type, hasDefault, 0);
}

std::string ValueText(const Value& value) { return ValueText(value, 0); }

}  // namespace tester::rego::bi::graphql
