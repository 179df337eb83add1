#include "internal/lib/rego/builtins/graphql/ast.h"

#include <set>

#include "internal/lib/rego/builtins/graphql/parser.h"

namespace tester::rego::bi::graphql {

namespace {

const Value& Undefined() {
  static const Value undefined;
  return undefined;
}

std::string TypeText(const Value& type, int depth) {
  if (!type.IsObject() || depth > kMaxDepth) return "";
  std::string out;
  if (const std::string& named = Text(type, "NamedType"); !named.empty()) {
    out = named;
  } else {
    const std::string elem = TypeText(Member(type, "Elem"), depth + 1);
    if (elem.empty()) return "";
    out = "[" + elem + "]";
  }
  if (Flag(type, "NonNull")) out += '!';
  return out;
}

}  // namespace

const Value& Member(const Value& v, std::string_view name) {
  if (!v.IsObject()) return Undefined();
  const Value* found = v.Find(name);
  return found ? *found : Undefined();
}

const std::string& Text(const Value& v, std::string_view name) {
  static const std::string empty;
  const Value& m = Member(v, name);
  return m.IsString() ? m.AsString() : empty;
}

const ValueList& Items(const Value& v, std::string_view name) {
  static const ValueList empty;
  const Value& m = Member(v, name);
  return m.IsArray() ? m.Items() : empty;
}

bool Flag(const Value& v, std::string_view name) { return Member(v, name).IsTrue(); }

int KindOf(const Value& value) {
  std::int64_t kind = -1;
  const Value& k = Member(value, "Kind");
  if (!k.IsNumber() || !k.ToInt64(&kind) || kind < kVariable || kind > kObject) return -1;
  return static_cast<int>(kind);
}

bool IsDirectiveLocation(std::string_view name) {
  static const std::set<std::string, std::less<>> kLocations = {
      "QUERY", "MUTATION", "SUBSCRIPTION", "FIELD", "FRAGMENT_DEFINITION", "FRAGMENT_SPREAD",
      "INLINE_FRAGMENT", "VARIABLE_DEFINITION", "SCHEMA", "SCALAR", "OBJECT",
      "FIELD_DEFINITION", "ARGUMENT_DEFINITION", "INTERFACE", "UNION", "ENUM", "ENUM_VALUE",
      "INPUT_OBJECT", "INPUT_FIELD_DEFINITION"};
  return kLocations.count(name) > 0;
}

std::string TypeText(const Value& type) { return TypeText(type, 0); }

std::string_view Nullable(std::string_view type) {
  return IsNonNull(type) ? type.substr(0, type.size() - 1) : type;
}

bool IsNonNull(std::string_view type) { return !type.empty() && type.back() == '!'; }

bool IsList(std::string_view type) {
  const std::string_view t = Nullable(type);
  return !t.empty() && t.front() == '[';
}

std::string_view ElementOf(std::string_view type) {
  const std::string_view t = Nullable(type);
  return t.size() >= 2 ? t.substr(1, t.size() - 2) : std::string_view();
}

std::string_view NamedOf(std::string_view type) {
  const std::size_t first = type.find_first_not_of('[');
  if (first == std::string_view::npos) return {};
  std::size_t last = type.find_first_of("]!", first);
  if (last == std::string_view::npos) last = type.size();
  return type.substr(first, last - first);
}

}  // namespace tester::rego::bi::graphql
