// Which rule sets depend, between evaluations, on nothing but the input at a few constant
// paths (RuleSet::inputKeys), from what each reads itself (Compiler::Reads).
#include <functional>
#include <optional>

#include "internal/lib/rego/compile/compiler_internal.h"

namespace tester::rego::compile {
namespace {

bool SamePath(const Term& a, const Term& b) {
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 1; i < a.items.size(); ++i) {
    if (!(a.items[i]->value == b.items[i]->value)) return false;
  }
  return true;
}

}  // namespace

void Compiler::AddInputRef(const Term* ref, std::vector<const Term*>& refs) {
  for (const Term* r : refs) {
    if (SamePath(*r, *ref)) return;
  }
  refs.push_back(ref);
}

void Compiler::markInputKeys(
    const std::map<const RuleSet*, std::set<const RuleSet*>>& deps,
    const std::map<const RuleSet*, std::optional<std::vector<const Term*>>>& inputRefs) {
  // The input references of each rule set with those of everything it depends on, or
  // nullopt for one that depends on more than the input at constant paths. Recursion has
  // been rejected, so the walk ends.
  using Refs = std::optional<std::vector<const Term*>>;
  std::map<const RuleSet*, Refs> done;
  std::function<const Refs&(const RuleSet*)> refsOf = [&](const RuleSet* rs) -> const Refs& {
    if (auto it = done.find(rs); it != done.end()) return it->second;
    // A rule set that is not dynamic is evaluated once, while preparing, and so are the
    // ones it depends on.
    Refs result = rs->dynamic ? inputRefs.at(rs) : Refs(std::in_place);
    if (auto it = deps.find(rs); rs->dynamic && result && it != deps.end()) {
      for (const RuleSet* d : it->second) {
        const Refs& sub = refsOf(d);
        if (!sub) {
          result.reset();
          break;
        }
        for (const Term* ref : *sub) AddInputRef(ref, *result);
      }
    }
    return done.emplace(rs, std::move(result)).first->second;
  };
  for (auto& rs : prog_.ruleSets) {
    const Refs& refs = refsOf(rs.get());
    if (rs->dynamic && rs->kind != RuleKind::Function && refs && !refs->empty() &&
        refs->size() <= RuleSet::kMaxInputKeys) {
      rs->inputKeys = *refs;
    }
  }
}

}  // namespace tester::rego::compile
