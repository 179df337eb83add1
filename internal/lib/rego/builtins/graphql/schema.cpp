#include "internal/lib/rego/builtins/graphql/schema.h"

#include <algorithm>
#include <functional>
#include <set>

#include "internal/lib/rego/builtins/graphql/arguments.h"
#include "internal/lib/rego/builtins/graphql/parser.h"
#include "internal/lib/rego/builtins/graphql/prelude.h"
#include "internal/lib/rego/builtins/graphql/values.h"

namespace tester::rego::bi::graphql {

const InputValueDef* FindInputValue(const std::vector<InputValueDef>& values, std::string_view name) {
  for (const InputValueDef& v : values) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

const InputValueDef* FieldDef::Arg(std::string_view argName) const {
  return FindInputValue(args, argName);
}

const FieldDef* TypeDef::Field(std::string_view fieldName) const {
  const auto it = fieldIndex_.find(std::string(fieldName));
  return it == fieldIndex_.end() ? nullptr : &fields[it->second];
}

const InputValueDef* TypeDef::InputField(std::string_view fieldName) const {
  const auto it = inputFieldIndex_.find(std::string(fieldName));
  return it == inputFieldIndex_.end() ? nullptr : &inputFields[it->second];
}

bool TypeDef::HasEnumValue(std::string_view value) const {
  return enumIndex_.count(std::string(value)) > 0;
}

bool DirectiveDef::AllowedAt(std::string_view location) const {
  return std::find(locations.begin(), locations.end(), location) != locations.end();
}

const TypeDef* Schema::Type(std::string_view name) const {
  const auto it = types_.find(name);
  return it == types_.end() ? nullptr : &it->second;
}

const DirectiveDef* Schema::Directive(std::string_view name) const {
  const auto it = directives_.find(name);
  return it == directives_.end() ? nullptr : &it->second;
}

const TypeDef* Schema::Root(std::string_view operation) const {
  const std::string* name = operation == "query"      ? &query_
                            : operation == "mutation" ? &mutation_
                            : operation == "subscription" ? &subscription_
                                                          : nullptr;
  if (name == nullptr || name->empty()) return nullptr;
  return Type(*name);
}

const std::vector<std::string>& Schema::PossibleTypes(std::string_view name) const {
  static const std::vector<std::string> none;
  const auto it = possible_.find(name);
  return it == possible_.end() ? none : it->second;
}

namespace {

bool Reserved(const std::string& name) { return name.starts_with("__"); }

std::string ReservedMessage(const std::string& name) {
  return "Name \"" + name + "\" must not begin with \"__\", which is reserved by GraphQL introspection";
}

InputValueDef InputValue(const Value& node) {
  return {Text(node, "Name"), TypeText(Member(node, "Type")), Member(node, "DefaultValue"),
          Items(node, "Directives"), !Items(node, "Arguments").empty()};
}

std::vector<InputValueDef> InputValues(const ValueList& nodes) {
  std::vector<InputValueDef> out;
  out.reserve(nodes.size());
  for (const Value& n : nodes) out.push_back(InputValue(n));
  return out;
}

std::vector<std::string> Names(const ValueList& nodes) {
  std::vector<std::string> out;
  for (const Value& n : nodes) out.push_back(n.IsString() ? n.AsString() : "");
  return out;
}

const Value& PreludeDocument() {
  static const Value document = ParseSchema(PreludeSchema()).document;
  return document;
}

}  // namespace

// Merges the definitions and extensions of a document into a schema, then checks it.
class SchemaBuilder {
 public:
  explicit SchemaBuilder(Schema& schema) : s_(schema) {}

  std::string Build(const Value& document) {
    if (std::string e = load(PreludeDocument(), true); !e.empty()) return e;
    if (std::string e = load(document, false); !e.empty()) return e;
    if (std::string e = roots(document); !e.empty()) return e;
    for (auto& [name, type] : s_.types_) index(type);
    possibleTypes();
    return check();
  }

 private:
  std::string load(const Value& document, bool builtIn) {
    if (!document.IsObject()) return "a schema must be an object or a string";
    for (const Value& d : Items(document, "Directives")) {
      if (std::string e = directive(d, builtIn); !e.empty()) return e;
    }
    for (const Value& d : Items(document, "Definitions")) {
      if (std::string e = define(d, builtIn || Flag(d, "BuiltIn")); !e.empty()) return e;
    }
    for (const Value& d : Items(document, "Extensions")) {
      if (std::string e = extend(d); !e.empty()) return e;
    }
    return "";
  }

  static TypeDef read(const Value& node, bool builtIn) {
    TypeDef t;
    t.kind = Text(node, "Kind");
    t.name = Text(node, "Name");
    t.builtIn = builtIn;
    append(t, node);
    return t;
  }

  // Adds what node defines of a type to t.
  static void append(TypeDef& t, const Value& node) {
    for (const Value& f : Items(node, "Fields")) {
      if (t.kind == "INPUT_OBJECT") {
        t.inputFields.push_back(InputValue(f));
      } else {
        t.fields.push_back({Text(f, "Name"), TypeText(Member(f, "Type")),
                            InputValues(Items(f, "Arguments")), Items(f, "Directives")});
      }
    }
    for (const std::string& i : Names(Items(node, "Interfaces"))) t.interfaces.push_back(i);
    for (const std::string& m : Names(Items(node, "Types"))) t.members.push_back(m);
    for (const Value& v : Items(node, "EnumValues")) {
      t.enumValues.push_back(Text(v, "Name"));
      t.enumValueDirectives.push_back(Items(v, "Directives"));
    }
    for (const Value& d : Items(node, "Directives")) t.directives.push_back(d);
  }

  static std::string knownKind(const std::string& kind, const std::string& name) {
    static const std::set<std::string, std::less<>> kinds = {"SCALAR", "OBJECT", "INTERFACE",
                                                             "UNION", "ENUM", "INPUT_OBJECT"};
    if (kinds.count(kind) == 0) return "type \"" + name + "\" has no known kind";
    return "";
  }

  std::string define(const Value& node, bool builtIn) {
    TypeDef t = read(node, builtIn);
    if (std::string e = knownKind(t.kind, t.name); !e.empty()) return e;
    if (t.name.empty()) return "a type definition has no name";
    if (!builtIn && Reserved(t.name)) return ReservedMessage(t.name);
    const auto it = s_.types_.find(t.name);
    // A schema may write out the language's own types (as dumps of a schema do); its
    // definition stands, when it is of the same kind.
    if (it != s_.types_.end() &&
        !(it->second.builtIn && !builtIn && it->second.kind == t.kind)) {
      return "Cannot redeclare type " + t.name;
    }
    s_.types_[t.name] = std::move(t);
    return "";
  }

  std::string extend(const Value& node) {
    const std::string& kind = Text(node, "Kind");
    const std::string& name = Text(node, "Name");
    if (std::string e = knownKind(kind, name); !e.empty()) return e;
    const auto it = s_.types_.find(name);
    // An extension of a type that is not defined here defines it: the schema's other parts
    // may live elsewhere, as federated services' do.
    if (it == s_.types_.end()) return define(node, false);
    if (it->second.kind != kind) {
      return "Cannot extend type " + name + " because its kind is " + it->second.kind +
             ", not " + kind;
    }
    append(it->second, node);
    return "";
  }

  std::string directive(const Value& node, bool builtIn) {
    DirectiveDef d{Text(node, "Name"), InputValues(Items(node, "Arguments")),
                   Names(Items(node, "Locations")), Flag(node, "IsRepeatable"), builtIn};
    if (!builtIn && Reserved(d.name)) return ReservedMessage(d.name);
    const auto it = s_.directives_.find(d.name);
    if (it != s_.directives_.end() && !(it->second.builtIn && !builtIn)) {
      return "Cannot redeclare directive " + d.name;
    }
    if (d.locations.empty()) return "Directive \"@" + d.name + "\" must define a location";
    for (const std::string& l : d.locations) {
      if (!IsDirectiveLocation(l)) return "Unexpected directive location " + l;
    }
    s_.directives_[d.name] = std::move(d);
    return "";
  }

  std::string roots(const Value& document) {
    const ValueList& definitions = Items(document, "Schema");
    if (definitions.size() > 1) return "Must provide only one schema definition";
    std::map<std::string, std::string> named;  // operation -> type, as written
    std::vector<const Value*> parts;
    for (const Value& d : definitions) parts.push_back(&d);
    for (const Value& d : Items(document, "SchemaExtension")) parts.push_back(&d);
    for (const Value* part : parts) {
      for (const Value& d : Items(*part, "Directives")) schemaDirectives_.push_back(d);
      for (const Value& op : Items(*part, "OperationTypes")) {
        const std::string& operation = Text(op, "Operation");
        if (operation != "query" && operation != "mutation" && operation != "subscription") {
          return "Unknown operation type " + operation;
        }
        if (!named.emplace(operation, Text(op, "Type")).second) {
          return "There can be only one " + operation + " type in schema";
        }
      }
    }
    if (definitions.empty()) {
      // Without a definition the types named as the operations are their roots.
      for (const char* operation : {"query", "mutation", "subscription"}) {
        std::string type = operation;
        type[0] = static_cast<char>(type[0] - 'a' + 'A');
        const TypeDef* t = s_.Type(type);
        if (named.count(operation) == 0 && t != nullptr && t->kind == "OBJECT") {
          named[operation] = type;
        }
      }
    }
    for (const auto& [operation, type] : named) {
      const TypeDef* t = s_.Type(type);
      if (t == nullptr) {
        return "Schema root " + operation + " refers to a type " + type + " that does not exist";
      }
      if (t->kind != "OBJECT") return "Schema root " + operation + " must be an object type";
      (operation == "query" ? s_.query_ : operation == "mutation" ? s_.mutation_ : s_.subscription_) =
          type;
    }
    return "";
  }

  static void index(TypeDef& t) {
    for (std::size_t i = 0; i < t.fields.size(); ++i) t.fieldIndex_.emplace(t.fields[i].name, i);
    for (std::size_t i = 0; i < t.inputFields.size(); ++i) {
      t.inputFieldIndex_.emplace(t.inputFields[i].name, i);
    }
    t.enumIndex_.insert(t.enumValues.begin(), t.enumValues.end());
  }

  void possibleTypes() {
    for (const auto& [name, t] : s_.types_) {
      if (t.kind == "OBJECT") {
        s_.possible_[name].push_back(name);
        for (const std::string& i : t.interfaces) s_.possible_[i].push_back(name);
      } else if (t.kind == "UNION") {
        for (const std::string& m : t.members) {
          const TypeDef* member = s_.Type(m);
          if (member != nullptr && member->kind == "OBJECT") s_.possible_[name].push_back(m);
        }
      }
    }
    for (auto& [name, list] : s_.possible_) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
  }

  // --- the rules a valid schema keeps ---

  std::string check() {
    if (Problem p = CheckDirectives(s_, schemaDirectives_, "SCHEMA", nullptr); !p.ok()) {
      return p.message;
    }
    for (const auto& [name, d] : s_.directives_) {
      if (std::string e = inputValues(d.args, "directive \"@" + name + "\"", "ARGUMENT_DEFINITION");
          !e.empty()) {
        return e;
      }
    }
    for (const auto& [name, t] : s_.types_) {
      if (std::string e = type(t); !e.empty()) return e;
    }
    return inputCycles();
  }

  std::string directives(const ValueList& uses, std::string_view location) {
    Problem p = CheckDirectives(s_, uses, location, nullptr);
    return p.message;
  }

  // Arguments or input fields: unique, not reserved, of input types, with defaults that fit.
  std::string inputValues(const std::vector<InputValueDef>& values, const std::string& owner,
                          std::string_view location) {
    std::set<std::string, std::less<>> seen;
    for (const InputValueDef& v : values) {
      if (!seen.insert(v.name).second) {
        return owner + " has \"" + v.name + "\" more than once";
      }
      if (Reserved(v.name)) return ReservedMessage(v.name);
      if (v.takesArguments) {
        return owner + ": \"" + v.name + "\" can not have arguments";
      }
      const TypeDef* t = s_.Type(NamedOf(v.type));
      if (v.type.empty() || t == nullptr) {
        return "Undefined type " + std::string(NamedOf(v.type)) + " of " + owner + " \"" + v.name + "\"";
      }
      if (!t->IsInput()) {
        return "The type of " + owner + " \"" + v.name + "\" must be an input type, not " + t->kind +
               " " + t->name;
      }
      if (v.defaultValue.defined()) {
        std::vector<VariableUse> variables;
        Problem p = CheckValue(s_, v.defaultValue, v.type, false, &variables);
        if (!p.ok()) return p.message;
        if (!variables.empty()) return "A default value of " + owner + " can not be a variable";
      }
      if (std::string e = directives(v.directives, location); !e.empty()) return e;
    }
    return "";
  }

  std::string type(const TypeDef& t) {
    if (t.kind == "SCALAR") return directives(t.directives, "SCALAR");
    if (t.kind == "OBJECT" || t.kind == "INTERFACE") return object(t);
    if (t.kind == "UNION") return unionType(t);
    if (t.kind == "ENUM") return enumType(t);
    return inputObject(t);
  }

  std::string object(const TypeDef& t) {
    if (std::string e = directives(t.directives, t.kind); !e.empty()) return e;
    if (t.fields.empty()) return t.kind + " " + t.name + ": must define one or more fields";
    std::set<std::string, std::less<>> seen;
    for (const FieldDef& f : t.fields) {
      if (!seen.insert(f.name).second) return "Field " + t.name + "." + f.name + " can only be defined once";
      if (!t.builtIn && Reserved(f.name)) return ReservedMessage(f.name);
      const TypeDef* ft = s_.Type(NamedOf(f.type));
      if (f.type.empty() || ft == nullptr) {
        return "Undefined type " + std::string(NamedOf(f.type)) + " of field " + t.name + "." + f.name;
      }
      if (ft->kind == "INPUT_OBJECT") {
        return "The type of " + t.name + "." + f.name + " must be an output type, not INPUT_OBJECT " + ft->name;
      }
      if (std::string e = inputValues(f.args, "argument of " + t.name + "." + f.name,
                                      "ARGUMENT_DEFINITION");
          !e.empty()) {
        return e;
      }
      if (std::string e = directives(f.directives, "FIELD_DEFINITION"); !e.empty()) return e;
    }
    std::set<std::string, std::less<>> interfaces;
    for (const std::string& name : t.interfaces) {
      if (name == t.name) return t.name + " can not implement itself";
      if (!interfaces.insert(name).second) return t.name + " can only implement " + name + " once";
      const TypeDef* i = s_.Type(name);
      if (i == nullptr) return "Undefined type " + name + " implemented by " + t.name;
      if (i->kind != "INTERFACE") return t.name + " implements " + name + ", which is not an interface";
    }
    for (const std::string& name : t.interfaces) {
      const TypeDef* i = s_.Type(name);
      if (i == nullptr) continue;  // reported above
      for (const std::string& inherited : i->interfaces) {
        if (interfaces.count(inherited) == 0) {
          return "Type " + t.name + " must implement " + inherited + " because it is implemented by " + name;
        }
      }
      if (std::string e = implementation(t, *i); !e.empty()) return e;
    }
    return "";
  }

  // Whether a field of type sub may stand for a field of type super of an interface.
  bool subType(std::string_view sub, std::string_view super) const {
    return Covariant(sub, super, [this](std::string_view s, std::string_view t) {
      return namedSubType(s, t);
    });
  }

  // Of named types: the same, or an object or interface of the abstract super.
  bool namedSubType(std::string_view sub, std::string_view super) const {
    if (sub == super) return true;
    const TypeDef* superType = s_.Type(super);
    if (superType == nullptr || !superType->IsAbstract()) return false;
    const std::vector<std::string>& possible = s_.PossibleTypes(super);
    if (std::find(possible.begin(), possible.end(), sub) != possible.end()) return true;
    const TypeDef* subT = s_.Type(sub);
    return subT != nullptr && subT->kind == "INTERFACE" &&
           std::find(subT->interfaces.begin(), subT->interfaces.end(), super) != subT->interfaces.end();
  }

  std::string implementation(const TypeDef& t, const TypeDef& i) {
    for (const FieldDef& want : i.fields) {
      const FieldDef* got = t.Field(want.name);
      if (got == nullptr) {
        return "For " + t.name + " to implement " + i.name + " it must have a field called " + want.name;
      }
      if (!subType(got->type, want.type)) {
        return "For " + t.name + " to implement " + i.name + " the field " + want.name +
               " must have type " + want.type;
      }
      for (const InputValueDef& arg : want.args) {
        const InputValueDef* a = got->Arg(arg.name);
        if (a == nullptr || a->type != arg.type) {
          return "For " + t.name + " to implement " + i.name + " the field " + want.name +
                 " must have an argument " + arg.name + " of type " + arg.type;
        }
      }
      for (const InputValueDef& arg : got->args) {
        if (want.Arg(arg.name) == nullptr && IsNonNull(arg.type) && !arg.defaultValue.defined()) {
          return "For " + t.name + " to implement " + i.name + " the argument " + want.name + "(" +
                 arg.name + ":) can not be required";
        }
      }
    }
    return "";
  }

  std::string unionType(const TypeDef& t) {
    if (std::string e = directives(t.directives, "UNION"); !e.empty()) return e;
    if (t.members.empty()) return "UNION " + t.name + ": must define one or more member types";
    std::set<std::string, std::less<>> seen;
    for (const std::string& m : t.members) {
      if (!seen.insert(m).second) return "Union " + t.name + " can only include " + m + " once";
      const TypeDef* member = s_.Type(m);
      if (member == nullptr) return "Undefined type " + m + " in union " + t.name;
      if (member->kind != "OBJECT") return t.name + " can only have OBJECT members, not " + member->kind + " " + m;
    }
    return "";
  }

  std::string enumType(const TypeDef& t) {
    if (std::string e = directives(t.directives, "ENUM"); !e.empty()) return e;
    if (t.enumValues.empty()) return "ENUM " + t.name + ": must define one or more unique enum values";
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 0; i < t.enumValues.size(); ++i) {
      const std::string& v = t.enumValues[i];
      if (!seen.insert(v).second) return "Enum value " + t.name + "." + v + " can only be defined once";
      if (v == "true" || v == "false" || v == "null") return "Enum " + t.name + " can not have a value " + v;
      if (Reserved(v) && !t.builtIn) return ReservedMessage(v);
      if (std::string e = directives(t.enumValueDirectives[i], "ENUM_VALUE"); !e.empty()) return e;
    }
    return "";
  }

  std::string inputObject(const TypeDef& t) {
    if (std::string e = directives(t.directives, "INPUT_OBJECT"); !e.empty()) return e;
    if (t.inputFields.empty()) return "INPUT_OBJECT " + t.name + ": must define one or more input fields";
    return inputValues(t.inputFields, "input field of " + t.name, "INPUT_FIELD_DEFINITION");
  }

  // An input object that holds itself through non-null fields could never be written.
  std::string inputCycles() {
    std::map<std::string, int, std::less<>> state;  // 1 on the path, 2 done
    std::function<std::string(const TypeDef&, int)> visit = [&](const TypeDef& t, int depth) -> std::string {
      state[t.name] = 1;
      for (const InputValueDef& f : t.inputFields) {
        if (!IsNonNull(f.type) || IsList(f.type) || f.defaultValue.defined()) continue;
        const TypeDef* next = s_.Type(NamedOf(f.type));
        if (next == nullptr || next->kind != "INPUT_OBJECT") continue;
        const int seen = state[next->name];
        if (seen == 1) {
          return "Cannot reference Input Object \"" + next->name +
                 "\" within itself through a series of non-null fields";
        }
        if (seen == 0 && depth < kMaxDepth) {
          if (std::string e = visit(*next, depth + 1); !e.empty()) return e;
        }
      }
      state[t.name] = 2;
      return "";
    };
    for (const auto& [name, t] : s_.types_) {
      if (t.kind == "INPUT_OBJECT" && state[name] == 0) {
        if (std::string e = visit(t, 0); !e.empty()) return e;
      }
    }
    return "";
  }

  Schema& s_;
  ValueList schemaDirectives_;
};

SchemaResult BuildSchema(const Value& document) {
  SchemaResult out;
  out.error = SchemaBuilder(out.schema).Build(document);
  return out;
}

}  // namespace tester::rego::bi::graphql
