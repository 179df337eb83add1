#include "internal/lib/rego/builtins/graphql/validate.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/lib/rego/builtins/graphql/arguments.h"
#include "internal/lib/rego/builtins/graphql/parser.h"
#include "internal/lib/rego/builtins/graphql/values.h"

namespace tester::rego::bi::graphql {

namespace {

// Whether a variable of type variable may stand where location is expected (section 5.8.5).
bool Compatible(std::string_view variable, std::string_view location) {
  return Covariant(variable, location,
                   [](std::string_view sub, std::string_view super) { return sub == super; });
}

bool UsageAllowed(std::string_view variable, bool variableHasDefault, std::string_view location,
                  bool locationHasDefault) {
  if (IsNonNull(location) && !IsNonNull(variable)) {
    if (!variableHasDefault && !locationHasDefault) return false;
    return Compatible(variable, Nullable(location));
  }
  return Compatible(variable, location);
}

std::string Named(const std::string& what, const std::string& name) {
  return name.empty() ? "" : " " + what + " \"" + name + "\"";
}

class Validator {
 public:
  Validator(const Schema& schema, const Value& document)
      : schema_(schema), doc_(document), queryRoot_(schema.Root("query")) {}

  Problem Run() {
    if (!doc_.IsObject()) return {"a query must be an object or a string", nullptr};
    for (const Value& f : Items(doc_, "Fragments")) {
      const std::string& name = Text(f, "Name");
      if (!fragments_.emplace(name, &f).second) {
        return {"There can be only one fragment named \"" + name + "\"", &f};
      }
    }
    const ValueList& operations = Items(doc_, "Operations");
    std::set<std::string, std::less<>> names;
    for (const Value& op : operations) {
      const std::string& name = Text(op, "Name");
      if (name.empty() && operations.size() > 1) {
        return {"This anonymous operation must be the only defined operation", &op};
      }
      if (!name.empty() && !names.insert(name).second) {
        return {"There can be only one operation named \"" + name + "\"", &op};
      }
    }
    for (const auto& [name, f] : fragments_) {
      if (Problem p = fragment(name, *f); !p.ok()) return p;
    }
    for (const Value& op : operations) {
      if (Problem p = operation(op); !p.ok()) return p;
    }
    if (Problem p = cycles(); !p.ok()) return p;
    // Fields are compared once every definition is known to be sound and without cycles.
    for (const auto& [type, set] : toMerge_) {
      if (Problem p = mergeable(*type, *set); !p.ok()) return p;
    }
    return variablesAndUse(operations);
  }

 private:
  // A variable an operation defines.
  struct Defined {
    std::string type;  // GraphQL notation
    bool hasDefault;   // other than null
    const Value* node;
  };

  // What a definition (an operation or a fragment) uses: variables, and fragments spread;
  // and for an operation, the variables it defines.
  struct Uses {
    std::vector<VariableUse> variables;
    std::vector<std::pair<std::string, const Value*>> spreads;
    std::map<std::string, Defined, std::less<>> defined;
  };

  static const FieldDef& Typename() {
    static const FieldDef f{"__typename", "String!", {}, {}};
    return f;
  }
  static const FieldDef& SchemaField() {
    static const FieldDef f{"__schema", "__Schema!", {}, {}};
    return f;
  }
  static const FieldDef& TypeField() {
    static const FieldDef f{"__type", "__Type", {{"name", "String!", Value(), {}, false}}, {}};
    return f;
  }

  Problem fragment(const std::string& name, const Value& f) {
    uses_ = &fragmentUses_[name];
    const std::string& condition = Text(f, "TypeCondition");
    const TypeDef* type = schema_.Type(condition);
    if (type == nullptr) return {"Unknown type \"" + condition + "\"", &f};
    if (!type->IsComposite()) {
      return {"Fragment \"" + name + "\" cannot condition on non composite type \"" + condition + "\"", &f};
    }
    if (Problem p = CheckDirectives(schema_, Items(f, "Directives"), "FRAGMENT_DEFINITION", &uses_->variables);
        !p.ok()) {
      return p;
    }
    const ValueList& set = Items(f, "SelectionSet");
    toMerge_.emplace_back(type, &set);
    return selections(*type, set, 0);
  }

  Problem operation(const Value& op) {
    uses_ = &operationUses_[&op];
    std::string kind = Text(op, "Operation");
    if (kind.empty()) kind = "query";
    const TypeDef* root = schema_.Root(kind);
    if (root == nullptr) return {"Schema does not support operation type \"" + kind + "\"", &op};
    for (const Value& v : Items(op, "VariableDefinitions")) {
      const std::string& name = Text(v, "Variable");
      const std::string type = TypeText(Member(v, "Type"));
      const Value& d = Member(v, "DefaultValue");
      if (!uses_->defined.emplace(name, Defined{type, d.defined() && KindOf(d) != kNull, &v}).second) {
        return {"There can be only one variable named \"$" + name + "\"", &v};
      }
      const TypeDef* named = schema_.Type(NamedOf(type));
      if (type.empty() || named == nullptr) {
        return {"Unknown type \"" + std::string(NamedOf(type)) + "\"", &v};
      }
      if (!named->IsInput()) {
        return {"Variable \"$" + name + "\" cannot be non-input type \"" + type + "\"", &v};
      }
      if (d.defined()) {
        std::vector<VariableUse> inDefault;
        if (Problem p = CheckValue(schema_, d, type, false, &inDefault); !p.ok()) return p;
        if (!inDefault.empty()) {
          return {"Variable \"$" + name + "\" can not have a variable as its default value", &v};
        }
      }
      if (Problem p = CheckDirectives(schema_, Items(v, "Directives"), "VARIABLE_DEFINITION", nullptr); !p.ok()) {
        return p;
      }
    }
    std::string location = kind;
    std::transform(location.begin(), location.end(), location.begin(), ::toupper);
    if (Problem p = CheckDirectives(schema_, Items(op, "Directives"), location, &uses_->variables); !p.ok()) {
      return p;
    }
    const ValueList& set = Items(op, "SelectionSet");
    toMerge_.emplace_back(root, &set);
    if (Problem p = selections(*root, set, 0); !p.ok()) return p;
    if (kind == "subscription") {
      FieldMap fields;
      std::set<std::string, std::less<>> visited;
      if (!collect(*root, set, fields, visited, 0)) return TooComplex();
      if (fields.size() > 1) {
        const std::string& name = Text(op, "Name");
        return {(name.empty() ? std::string("Anonymous Subscription") : "Subscription \"" + name + "\"") +
                    " must select only one top level field",
                &op};
      }
    }
    return {};
  }

  // A spread is a name alone: the reader gives every field its alias. A document built by a
  // policy may leave the alias out; a name alone is then a field when no fragment has it and
  // the parent type (when known) has that field.
  enum class Shape { kField, kInline, kSpread };
  Shape shape(const Value& s, const TypeDef* parent) const {
    if (Member(s, "TypeCondition").defined()) return Shape::kInline;
    if (Member(s, "Alias").defined() || Member(s, "SelectionSet").defined() ||
        Member(s, "Arguments").defined()) {
      return Shape::kField;
    }
    const std::string& name = Text(s, "Name");
    if (fragments_.count(name) > 0) return Shape::kSpread;
    return parent != nullptr && fieldDef(*parent, name) != nullptr ? Shape::kField : Shape::kSpread;
  }

  Problem selections(const TypeDef& parent, const ValueList& set, int depth) {
    if (depth > kMaxDepth) {
      return {"the query nests deeper than " + std::to_string(kMaxDepth) + " levels", nullptr};
    }
    for (const Value& s : set) {
      Problem p;
      switch (shape(s, &parent)) {
        case Shape::kField: p = field(parent, s, depth); break;
        case Shape::kInline: p = inlineFragment(parent, s, depth); break;
        case Shape::kSpread: p = spread(parent, s); break;
      }
      if (!p.ok()) return p;
    }
    return {};
  }

  const FieldDef* fieldDef(const TypeDef& parent, const std::string& name) const {
    if (name == "__typename") return &Typename();
    if (&parent == queryRoot_) {
      if (name == "__schema") return &SchemaField();
      if (name == "__type") return &TypeField();
    }
    if (parent.kind != "OBJECT" && parent.kind != "INTERFACE") return nullptr;
    return parent.Field(name);
  }

  Problem field(const TypeDef& parent, const Value& s, int depth) {
    const std::string& name = Text(s, "Name");
    const FieldDef* def = fieldDef(parent, name);
    if (def == nullptr) return {"Cannot query field \"" + name + "\" on type \"" + parent.name + "\"", &s};
    if (Problem p = CheckArguments(schema_, def->args, s, "field \"" + parent.name + "." + name + "\"",
                                   "Field \"" + name + "\"", &uses_->variables);
        !p.ok()) {
      return p;
    }
    if (Problem p = CheckDirectives(schema_, Items(s, "Directives"), "FIELD", &uses_->variables); !p.ok()) {
      return p;
    }
    const TypeDef* type = schema_.Type(NamedOf(def->type));
    const ValueList& set = Items(s, "SelectionSet");
    if (type == nullptr) return {};  // the schema's own rules report it
    if (type->IsLeaf() && !set.empty()) {
      return {"Field \"" + name + "\" must not have a selection since type \"" + def->type +
                  "\" has no subfields",
              &s};
    }
    if (type->IsComposite() && set.empty()) {
      return {"Field \"" + name + "\" of type \"" + def->type + "\" must have a selection of subfields", &s};
    }
    if (!type->IsComposite()) return {};
    toMerge_.emplace_back(type, &set);
    return selections(*type, set, depth + 1);
  }

  // --- fields that give the same response key must merge (section 5.3.2) ---

  struct Collected {
    const TypeDef* parent;
    const Value* node;
    const FieldDef* def;  // null when the parent has no such field
  };
  using FieldMap = std::map<std::string, std::vector<Collected>, std::less<>>;

  // Work past this many steps (fields collected, pairs compared) ends the validation: the
  // fragments of a small document can make the comparisons grow fast.
  static constexpr std::size_t kMaxMergeWork = 5'000'000;

  bool spend() { return ++work_ <= kMaxMergeWork; }
  static Problem TooComplex() {
    return {"the query is too complex to validate (more than " + std::to_string(kMaxMergeWork) +
                " steps to compare its fields)",
            nullptr};
  }

  // The fields a selection set gives, by response key, through its fragments (each once).
  bool collect(const TypeDef& parent, const ValueList& set, FieldMap& out,
               std::set<std::string, std::less<>>& visited, int depth) {
    if (depth > kMaxDepth) return true;
    for (const Value& s : set) {
      if (!spend()) return false;
      switch (shape(s, &parent)) {
        case Shape::kField: {
          const std::string& alias = Text(s, "Alias");
          const std::string& name = Text(s, "Name");
          out[alias.empty() ? name : alias].push_back({&parent, &s, fieldDef(parent, name)});
          break;
        }
        case Shape::kInline: {
          const std::string& condition = Text(s, "TypeCondition");
          const TypeDef* type = condition.empty() ? &parent : schema_.Type(condition);
          if (type != nullptr && !collect(*type, Items(s, "SelectionSet"), out, visited, depth + 1)) {
            return false;
          }
          break;
        }
        case Shape::kSpread: {
          const auto it = fragments_.find(Text(s, "Name"));
          if (it == fragments_.end() || !visited.insert(it->first).second) break;
          const TypeDef* type = schema_.Type(Text(*it->second, "TypeCondition"));
          if (type != nullptr &&
              !collect(*type, Items(*it->second, "SelectionSet"), out, visited, depth + 1)) {
            return false;
          }
          break;
        }
      }
    }
    return true;
  }

  Problem mergeable(const TypeDef& parent, const ValueList& set) {
    FieldMap fields;
    std::set<std::string, std::less<>> visited;
    if (!collect(parent, set, fields, visited, 0)) return TooComplex();
    return merge(fields, false, 0);
  }

  Problem merge(const FieldMap& fields, bool exclusive, int depth) {
    for (const auto& [key, list] : fields) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        for (std::size_t j = i + 1; j < list.size(); ++j) {
          if (!spend()) return TooComplex();
          if (Problem p = conflict(key, list[i], list[j], exclusive, depth); !p.ok()) return p;
        }
      }
    }
    return {};
  }

  // Types whose values answer in one shape: the same leaf type, or composites alike wrapped.
  bool sameShape(std::string_view a, std::string_view b) const {
    if (IsNonNull(a) || IsNonNull(b)) {
      return IsNonNull(a) && IsNonNull(b) && sameShape(Nullable(a), Nullable(b));
    }
    if (IsList(a) || IsList(b)) return IsList(a) && IsList(b) && sameShape(ElementOf(a), ElementOf(b));
    const TypeDef* ta = schema_.Type(NamedOf(a));
    const TypeDef* tb = schema_.Type(NamedOf(b));
    if (ta == nullptr || tb == nullptr) return true;
    if (ta->IsLeaf() || tb->IsLeaf()) return ta == tb;
    return true;
  }

  static bool SameArguments(const Value& a, const Value& b) {
    std::map<std::string, const Value*, std::less<>> left;
    for (const Value& arg : Items(a, "Arguments")) left[Text(arg, "Name")] = &Member(arg, "Value");
    const ValueList& right = Items(b, "Arguments");
    if (right.size() != left.size()) return false;
    for (const Value& arg : right) {
      const auto it = left.find(Text(arg, "Name"));
      if (it == left.end() || !(*it->second == Member(arg, "Value"))) return false;
    }
    return true;
  }

  Problem conflict(const std::string& key, const Collected& a, const Collected& b, bool exclusive,
                   int depth) {
    if (depth > kMaxDepth) return {};
    // Fields of two different object types are never both in one response.
    const bool apart = exclusive || (a.parent != b.parent && a.parent->kind == "OBJECT" &&
                                      b.parent->kind == "OBJECT");
    const std::string& nameA = Text(*a.node, "Name");
    const std::string& nameB = Text(*b.node, "Name");
    const std::string start = "Fields \"" + key + "\" conflict because ";
    const std::string end = ". Use different aliases on the fields to fetch both if this was intentional";
    if (!apart) {
      if (nameA != nameB) {
        return {start + "\"" + nameA + "\" and \"" + nameB + "\" are different fields" + end, b.node};
      }
      if (!SameArguments(*a.node, *b.node)) return {start + "they have differing arguments" + end, b.node};
    }
    if (a.def == nullptr || b.def == nullptr) return {};
    if (!sameShape(a.def->type, b.def->type)) {
      return {start + "they return conflicting types \"" + a.def->type + "\" and \"" + b.def->type +
                  "\"" + end,
              b.node};
    }
    const TypeDef* ta = schema_.Type(NamedOf(a.def->type));
    const TypeDef* tb = schema_.Type(NamedOf(b.def->type));
    const ValueList& setA = Items(*a.node, "SelectionSet");
    const ValueList& setB = Items(*b.node, "SelectionSet");
    if (ta == nullptr || tb == nullptr || !ta->IsComposite() || !tb->IsComposite() ||
        setA.empty() || setB.empty()) {
      return {};
    }
    FieldMap sub;
    std::set<std::string, std::less<>> visited;
    if (!collect(*ta, setA, sub, visited, 0)) return TooComplex();
    visited.clear();
    if (!collect(*tb, setB, sub, visited, 0)) return TooComplex();
    return merge(sub, apart, depth + 1);
  }

  // A fragment on condition where a parent is expected: some object must be both.
  Problem spreadable(const TypeDef& parent, const TypeDef& condition, const std::string& what,
                     const Value& at) const {
    const std::vector<std::string>& a = schema_.PossibleTypes(parent.name);
    const std::vector<std::string>& b = schema_.PossibleTypes(condition.name);
    for (const std::string& t : a) {
      if (std::binary_search(b.begin(), b.end(), t)) return {};
    }
    return {what + " cannot be spread here as objects of type \"" + parent.name +
                "\" can never be of type \"" + condition.name + "\"",
            &at};
  }

  Problem inlineFragment(const TypeDef& parent, const Value& s, int depth) {
    const TypeDef* type = &parent;
    if (const std::string& condition = Text(s, "TypeCondition"); !condition.empty()) {
      type = schema_.Type(condition);
      if (type == nullptr) return {"Unknown type \"" + condition + "\"", &s};
      if (!type->IsComposite()) {
        return {"Fragment cannot condition on non composite type \"" + condition + "\"", &s};
      }
      if (Problem p = spreadable(parent, *type, "Fragment", s); !p.ok()) return p;
    }
    if (Problem p = CheckDirectives(schema_, Items(s, "Directives"), "INLINE_FRAGMENT", &uses_->variables);
        !p.ok()) {
      return p;
    }
    return selections(*type, Items(s, "SelectionSet"), depth + 1);
  }

  Problem spread(const TypeDef& parent, const Value& s) {
    const std::string& name = Text(s, "Name");
    const auto it = fragments_.find(name);
    if (it == fragments_.end()) return {"Unknown fragment \"" + name + "\"", &s};
    if (Problem p = CheckDirectives(schema_, Items(s, "Directives"), "FRAGMENT_SPREAD", &uses_->variables);
        !p.ok()) {
      return p;
    }
    uses_->spreads.emplace_back(name, &s);
    const TypeDef* type = schema_.Type(Text(*it->second, "TypeCondition"));
    return type == nullptr ? Problem{} : spreadable(parent, *type, "Fragment \"" + name + "\"", s);
  }

  // No fragment may spread itself, however many fragments lie between.
  Problem cycles() {
    std::map<std::string, int, std::less<>> state;  // 1 on the path, 2 done
    // Iterative depth-first search: a chain of fragments may be as long as the document.
    for (const auto& [start, unused] : fragments_) {
      if (state[start] != 0) continue;
      struct Frame {
        std::string name;
        std::size_t next = 0;
      };
      std::vector<Frame> stack{{start}};
      state[start] = 1;
      while (!stack.empty()) {
        Frame& top = stack.back();
        const std::vector<std::pair<std::string, const Value*>>& spreads = fragmentUses_[top.name].spreads;
        if (top.next == spreads.size()) {
          state[top.name] = 2;
          stack.pop_back();
          continue;
        }
        const auto& [target, at] = spreads[top.next++];
        if (fragments_.count(target) == 0) continue;
        const int s = state[target];
        if (s == 1) return {"Cannot spread fragment \"" + target + "\" within itself", at};
        if (s == 0) {
          state[target] = 1;
          stack.push_back({target});
        }
      }
    }
    return {};
  }

  // The fragments an operation reaches, through fragments.
  std::vector<std::string> reached(const Uses& start) {
    std::vector<std::string> out;
    std::set<std::string, std::less<>> seen;
    std::vector<const Uses*> todo{&start};
    while (!todo.empty()) {
      const Uses* u = todo.back();
      todo.pop_back();
      for (const auto& [name, at] : u->spreads) {
        if (fragments_.count(name) == 0 || !seen.insert(name).second) continue;
        out.push_back(name);
        todo.push_back(&fragmentUses_[name]);
      }
    }
    return out;
  }

  Problem variablesAndUse(const ValueList& operations) {
    std::set<std::string, std::less<>> used;
    for (const Value& op : operations) {
      const Uses& own = operationUses_[&op];
      const std::vector<std::string> fragments = reached(own);
      used.insert(fragments.begin(), fragments.end());
      const std::map<std::string, Defined, std::less<>>& defined = own.defined;
      std::set<std::string, std::less<>> usedVariables;
      std::vector<const std::vector<VariableUse>*> all{&own.variables};
      for (const std::string& f : fragments) all.push_back(&fragmentUses_[f].variables);
      const std::string& opName = Text(op, "Name");
      for (const std::vector<VariableUse>* list : all) {
        for (const VariableUse& use : *list) {
          const std::string& name = Text(*use.node, "Raw");
          usedVariables.insert(name);
          const auto it = defined.find(name);
          if (it == defined.end()) {
            return {"Variable \"$" + name + "\" is not defined" + Named("by operation", opName), use.node};
          }
          if (!use.locationType.empty() &&
              !UsageAllowed(it->second.type, it->second.hasDefault, use.locationType,
                            use.locationHasDefault)) {
            return {"Variable \"$" + name + "\" of type \"" + it->second.type +
                        "\" used in position expecting type \"" + use.locationType + "\"",
                    use.node};
          }
        }
      }
      for (const auto& [name, d] : defined) {
        if (usedVariables.count(name) == 0) {
          return {"Variable \"$" + name + "\" is never used" + Named("in operation", opName), d.node};
        }
      }
    }
    for (const auto& [name, f] : fragments_) {
      if (used.count(name) == 0) return {"Fragment \"" + name + "\" is never used", f};
    }
    return {};
  }

  const Schema& schema_;
  const Value& doc_;
  const TypeDef* queryRoot_;  // where __schema and __type may be asked
  std::map<std::string, const Value*, std::less<>> fragments_;
  std::map<std::string, Uses, std::less<>> fragmentUses_;  // by the fragments' names
  std::map<const Value*, Uses> operationUses_;
  Uses* uses_ = nullptr;  // of the definition being walked
  std::size_t work_ = 0;
  // The selection sets whose fields must merge: of operations, fragments and fields.
  std::vector<std::pair<const TypeDef*, const ValueList*>> toMerge_;
};

}  // namespace

Problem ValidateQuery(const Schema& schema, const Value& document) {
  return Validator(schema, document).Run();
}

}  // namespace tester::rego::bi::graphql
