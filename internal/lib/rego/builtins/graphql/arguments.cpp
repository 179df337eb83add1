#include "internal/lib/rego/builtins/graphql/arguments.h"

#include <unordered_set>

namespace tester::rego::bi::graphql {

Problem CheckArguments(const Schema& schema, const std::vector<InputValueDef>& defs,
                       const Value& owner, std::string_view what, std::string_view subject,
                       std::vector<VariableUse>* uses) {
  std::unordered_set<std::string> given;
  for (const Value& arg : Items(owner, "Arguments")) {
    const std::string& name = Text(arg, "Name");
    if (!given.insert(name).second) {
      return {"There can be only one argument named \"" + name + "\"", &arg};
    }
    const InputValueDef* def = FindInputValue(defs, name);
    if (def == nullptr) {
      return {"Unknown argument \"" + name + "\" on " + std::string(what), &arg};
    }
    if (Problem p = CheckValue(schema, Member(arg, "Value"), def->type,
                               def->defaultValue.defined(), uses);
        !p.ok()) {
      return p;
    }
  }
  for (const InputValueDef& d : defs) {
    if (IsNonNull(d.type) && !d.defaultValue.defined() && given.count(d.name) == 0) {
      return {std::string(subject) + " argument \"" + d.name + "\" of type \"" + d.type +
                  "\" is required, but it was not provided",
              &owner};
    }
  }
  return {};
}

Problem CheckDirectives(const Schema& schema, const ValueList& directives,
                        std::string_view location, std::vector<VariableUse>* uses) {
  std::unordered_set<std::string> seen;
  for (const Value& directive : directives) {
    const std::string& name = Text(directive, "Name");
    const DirectiveDef* def = schema.Directive(name);
    if (def == nullptr) return {"Unknown directive \"@" + name + "\"", &directive};
    if (!def->AllowedAt(location)) {
      return {"Directive \"@" + name + "\" may not be used on " + std::string(location), &directive};
    }
    if (!seen.insert(name).second && !def->repeatable) {
      return {"The directive \"@" + name + "\" can only be used once at this location", &directive};
    }
    if (Problem p = CheckArguments(schema, def->args, directive, "directive \"@" + name + "\"",
                                   "Directive \"@" + name + "\"", uses);
        !p.ok()) {
      return p;
    }
  }
  return {};
}

}  // namespace tester::rego::bi::graphql
