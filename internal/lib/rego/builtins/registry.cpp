// The registry: every family's table, and the selection a
// preparation may make of them.
#include "internal/lib/rego/builtins/registry.h"

#include <string>
#include <unordered_map>

namespace tester::rego {

namespace {

struct Registry {
  std::vector<Builtin> list;
  std::unordered_map<std::string_view, const Builtin*> byName;
};

const Registry& TheRegistry() {
  static const Registry registry = [] {
    Registry r;
    bi::RegisterComparisonFunctions(r.list);
    bi::RegisterNumbersFunctions(r.list);
    bi::RegisterSetsFunctions(r.list);
    bi::RegisterMembershipFunctions(r.list);
    bi::RegisterAggregatesFunctions(r.list);
    bi::RegisterTypesFunctions(r.list);
    bi::RegisterObjectsFunctions(r.list);
    bi::RegisterArraysFunctions(r.list);
    bi::RegisterGraphFunctions(r.list);
    bi::RegisterGraphqlFunctions(r.list);
    bi::RegisterDebugFunctions(r.list);
    bi::RegisterStringsFunctions(r.list);
    bi::RegisterSprintfFunctions(r.list);
    bi::RegisterTemplateFunctions(r.list);
    bi::RegisterRegexFunctions(r.list);
    bi::RegisterGlobFunctions(r.list);
    bi::RegisterTimeFunctions(r.list);
    bi::RegisterUnitsFunctions(r.list);
    bi::RegisterEncodingFunctions(r.list);
    bi::RegisterJsonFunctions(r.list);
    bi::RegisterJsonSchemaFunctions(r.list);
    bi::RegisterBitsFunctions(r.list);
    bi::RegisterSemverFunctions(r.list);
    bi::RegisterNetFunctions(r.list);
    bi::RegisterUriFunctions(r.list);
    bi::RegisterUuidFunctions(r.list);
    bi::RegisterCryptoFunctions(r.list);
    bi::RegisterJwtFunctions(r.list);
    bi::RegisterX509Functions(r.list);
    bi::RegisterYamlFunctions(r.list);
    bi::RegisterAwsFunctions(r.list);
    bi::RegisterAstFunctions(r.list);
    bi::RegisterHttpFunctions(r.list);
    bi::RegisterDeprecatedFunctions(r.list);  // last: it copies functions registered above
    for (const Builtin& b : r.list) r.byName[b.name] = &b;
    return r;
  }();
  return registry;
}

// "net.*" names every built-in whose name starts with "net."; other entries name one.
bool Matches(std::string_view entry, std::string_view name) {
  if (entry.size() >= 2 && entry.ends_with(".*")) {
    return name.starts_with(entry.substr(0, entry.size() - 1));
  }
  return entry == name;
}

bool Listed(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& entry : list) {
    if (Matches(entry, name)) return true;
  }
  return false;
}

bool IsOperator(std::string_view name) {
  for (const char* op : names::kOperators) {
    if (name == op) return true;
  }
  return false;
}

}  // namespace

std::span<const Builtin> bi::AllBuiltins() { return TheRegistry().list; }

const Builtin* FindBuiltin(std::string_view name) {
  const Registry& r = TheRegistry();
  auto it = r.byName.find(name);
  return it == r.byName.end() ? nullptr : it->second;
}

errors::Err BuiltinSelection::Check() const {
  for (const auto* list : {&allow, &deny}) {
    for (const std::string& entry : *list) {
      bool known = false;
      for (const auto& [name, b] : TheRegistry().byName) {
        if (Matches(entry, name)) {
          known = true;
          break;
        }
      }
      if (!known) {
        return errors::New("rego: " + std::string(list == &allow ? "allowed" : "denied") +
                           " built-in " + entry + " does not exist");
      }
    }
  }
  return nullptr;
}

const Builtin* FindBuiltin(std::string_view name, const BuiltinSelection& selection) {
  const Builtin* b = FindBuiltin(name);
  if (b == nullptr || (b->network && !selection.network)) return nullptr;
  // An old name is selected by itself or by the function's name now.
  std::string_view now = b->renamedTo.empty() ? b->name : b->renamedTo;
  if (Listed(selection.deny, name) || Listed(selection.deny, now)) return nullptr;
  if (!selection.allow.empty() && !IsOperator(b->name) && !Listed(selection.allow, name) &&
      !Listed(selection.allow, now)) {
    return nullptr;
  }
  return b;
}

}  // namespace tester::rego
