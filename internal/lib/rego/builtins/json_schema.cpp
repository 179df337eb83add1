// JSON Schema validation: the schema's own checks, then the document's walk. The order of
// the checks and the texts follow the validator that policies' expectations were written
// against: a wrong type stops the checks of that value; the combinators come first, then the
// kind's own keywords, then enum/const, then (objects) the properties.
#include "internal/lib/rego/builtins/json_schema.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi::jsonschema {

namespace {

constexpr const char* kTypes[] = {"array", "boolean", "integer", "number",
                                  "null",  "object",  "string"};
constexpr char kTypeList[] = "[array boolean integer number null object string]";

const Value* Key(const Value& s, std::string_view k) { return s.IsObject() ? s.Find(k) : nullptr; }

std::string InvalidType(std::string_view expected, std::string_view given) {
  return "Invalid type. Expected: " + std::string(expected) + ", given: " + std::string(given);
}

// --- the schema's own checks ---------------------------------------------------------------

std::string CheckTypeName(const Value& t, std::vector<std::string>& seen) {
  if (!t.IsString()) return InvalidType("string/array of strings", "type");
  const std::string& name = t.AsString();
  if (std::find(std::begin(kTypes), std::end(kTypes), name) == std::end(kTypes)) {
    return "has a primitive type that is NOT VALID -- given: /" + name +
           "/ Expected valid values are:" + kTypeList;
  }
  if (std::find(seen.begin(), seen.end(), name) != seen.end()) return name + " type is duplicated";
  seen.push_back(name);
  return "";
}

std::string CheckNode(const Value& s);

std::string CheckSchemas(const Value& list, std::string_view key) {
  if (!list.IsArray()) return InvalidType("array", key);
  for (const Value& sub : list.Items()) {
    if (std::string e = CheckNode(sub); !e.empty()) return e;
  }
  return "";
}

std::string CheckNode(const Value& s) {
  if (s.IsBool()) return "";
  if (!s.IsObject()) return "Expected: valid schema, given: Invalid JSON";
  if (const Value* t = Key(s, "type")) {
    std::vector<std::string> seen;
    if (t->IsArray()) {
      for (const Value& one : t->Items()) {
        if (std::string e = CheckTypeName(one, seen); !e.empty()) return e;
      }
    } else if (std::string e = CheckTypeName(*t, seen); !e.empty()) {
      return e;
    }
  }
  for (const char* k : {"minimum", "maximum", "multipleOf"}) {
    if (const Value* v = Key(s, k); v && !v->IsNumber()) return InvalidType("number", k);
  }
  for (const char* k : {"exclusiveMinimum", "exclusiveMaximum"}) {
    if (const Value* v = Key(s, k); v && !v->IsNumber() && !v->IsBool())
      return InvalidType("number", k);
  }
  if (const Value* v = Key(s, "multipleOf"); v && Compare(*v, Value::Int(0)) <= 0)
    return "multipleOf must be strictly greater than 0";
  for (const char* k :
       {"minLength", "maxLength", "minItems", "maxItems", "minProperties", "maxProperties"}) {
    const Value* v = Key(s, k);
    if (v == nullptr) continue;
    if (!v->IsNumber() || !v->IsInteger()) return InvalidType("integer", k);
    if (Compare(*v, Value::Int(0)) < 0)
      return std::string(k) + " must be greater than or equal to 0";
  }
  for (auto [lo, hi] : {std::pair{"minLength", "maxLength"},
                        {"minItems", "maxItems"},
                        {"minProperties", "maxProperties"}}) {
    const Value* a = Key(s, lo);
    const Value* b = Key(s, hi);
    if (a && b && Compare(*a, *b) > 0) return std::string(lo) + " cannot be greater than " + hi;
  }
  if (const Value* p = Key(s, "pattern")) {
    if (!p->IsString()) return InvalidType("string", "pattern");
    if (!Regex(p->AsString())->ok()) return "pattern must be a valid regex";
  }
  if (const Value* r = Key(s, "required")) {
    if (!r->IsArray()) return InvalidType("array", "required");
    std::vector<Value> seen;
    for (const Value& name : r->Items()) {
      if (!name.IsString()) return "required items must be string";
      if (std::find(seen.begin(), seen.end(), name) != seen.end())
        return "required items must be unique";
      seen.push_back(name);
    }
  }
  if (const Value* e = Key(s, "enum")) {
    if (!e->IsArray()) return InvalidType("array", "enum");
    const ValueList& items = e->Items();
    for (std::size_t i = 0; i < items.size(); ++i) {
      for (std::size_t j = i + 1; j < items.size(); ++j) {
        if (items[i] == items[j]) return "enum items must be unique";
      }
    }
  }
  for (const char* k : {"properties", "patternProperties", "definitions", "$defs"}) {
    const Value* m = Key(s, k);
    if (m == nullptr) continue;
    if (!m->IsObject()) return InvalidType("object", k);
    for (const auto& [name, sub] : m->Members()) {
      if (std::string_view(k) == "patternProperties" && !Regex(name.AsString())->ok())
        return "Invalid type. Expected: valid regexp, given: " + name.AsString();
      if (std::string e = CheckNode(sub); !e.empty()) return e;
    }
  }
  for (const char* k : {"additionalProperties", "additionalItems", "not", "contains",
                        "propertyNames", "if", "then", "else"}) {
    const Value* v = Key(s, k);
    if (v == nullptr) continue;
    if (!v->IsObject() && !v->IsBool()) return InvalidType("object or boolean", k);
    if (std::string e = CheckNode(*v); !e.empty()) return e;
  }
  if (const Value* items = Key(s, "items")) {
    if (items->IsArray()) {
      if (std::string e = CheckSchemas(*items, "items"); !e.empty()) return e;
    } else if (!items->IsObject() && !items->IsBool()) {
      return InvalidType("object or array", "items");
    } else if (std::string e = CheckNode(*items); !e.empty()) {
      return e;
    }
  }
  for (const char* k : {"allOf", "anyOf", "oneOf"}) {
    if (const Value* v = Key(s, k)) {
      if (std::string e = CheckSchemas(*v, k); !e.empty()) return e;
    }
  }
  if (const Value* d = Key(s, "dependencies")) {
    if (!d->IsObject()) return InvalidType("object", "dependencies");
    for (const auto& [name, dep] : d->Members()) {
      if (dep.IsArray()) {
        for (const Value& n : dep.Items()) {
          if (!n.IsString()) return "dependencies items must be string";
        }
      } else if (std::string e = CheckNode(dep); !e.empty()) {
        return e;
      }
    }
  }
  if (const Value* r = Key(s, "$ref"); r && !r->IsString()) return InvalidType("string", "$ref");
  return "";
}

// --- formats -------------------------------------------------------------------------------

bool MatchesFormat(std::string_view format, const std::string& v) {
  static const RE2 kDate(R"(\d{4}-\d{2}-\d{2})");
  static const RE2 kTime(R"(\d{2}:\d{2}:\d{2}(\.\d+)?([zZ]|[+-]\d{2}:\d{2}))");
  static const RE2 kDateTime(
      R"(\d{4}-\d{2}-\d{2}[tT]\d{2}:\d{2}:\d{2}(\.\d+)?([zZ]|[+-]\d{2}:\d{2}))");
  static const RE2 kUuid(
      R"([0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12})");
  static const RE2 kEmail(R"([^@\s]+@[^@\s]+)");
  unsigned char buf[16];
  if (format == "date") return RE2::FullMatch(v, kDate);
  if (format == "time") return RE2::FullMatch(v, kTime);
  if (format == "date-time") return RE2::FullMatch(v, kDateTime);
  if (format == "uuid") return RE2::FullMatch(v, kUuid);
  if (format == "email") return RE2::FullMatch(v, kEmail);
  if (format == "ipv4") return inet_pton(AF_INET, v.c_str(), buf) == 1;
  if (format == "ipv6") return inet_pton(AF_INET6, v.c_str(), buf) == 1;
  if (format == "regex") return Regex(v)->ok();
  return true;
}

// --- the document's walk -------------------------------------------------------------------

std::string Num(const Value& v) { return v.NumberText(); }

class Validator {
 public:
  explicit Validator(const Value& root) : root_(root) {}

  void Check(const Value& s, const Value& v, const std::string& ctx, std::vector<Violation>& out,
             int depth = 0) {
    if (depth > 64) return;  // a $ref cycle that consumes no input
    if (s.IsBool()) {
      if (s.IsFalse()) Add(out, ctx, "false", "False always fails validation");
      return;
    }
    if (!s.IsObject()) return;
    if (const Value* ref = Key(s, "$ref")) {
      // Draft 4 to 7: a $ref replaces its siblings.
      if (const Value* target = Resolve(ref->AsString())) Check(*target, v, ctx, out, depth + 1);
      return;
    }
    if (!CheckType(s, v, ctx, out)) return;
    Combinators(s, v, ctx, out, depth);
    if (v.IsArray()) Array(s, v, ctx, out, depth);
    if (v.IsObject()) Object(s, v, ctx, out, depth);
    if (v.IsString()) String(s, v, ctx, out);
    if (v.IsNumber()) Number(s, v, ctx, out);
    Common(s, v, ctx, out);
    if (v.IsObject()) Properties(s, v, ctx, out, depth);
  }

 private:
  static std::string Field(const std::string& ctx) {
    return ctx.starts_with("(root).") ? ctx.substr(7) : ctx;
  }
  static void Add(std::vector<Violation>& out, const std::string& ctx, std::string type,
                  std::string desc) {
    out.push_back({Field(ctx), std::move(type), std::move(desc)});
  }
  // An error about one property: its field is the property's name.
  static void AddProperty(std::vector<Violation>& out, const std::string& property,
                          std::string type, std::string desc) {
    out.push_back({property, std::move(type), std::move(desc)});
  }

  // A reference into this schema: "#" or a JSON pointer "#/definitions/x".
  const Value* Resolve(const std::string& ref) const {
    if (ref == "#") return &root_;
    if (!ref.starts_with("#/")) return nullptr;  // remote references are not fetched
    const Value* at = &root_;
    std::size_t start = 2;
    while (at != nullptr) {
      std::size_t slash = ref.find('/', start);
      std::string part = ref.substr(start, slash == std::string::npos ? slash : slash - start);
      std::string dec;
      for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
          dec += part[++i] == '0' ? '~' : '/';
        } else {
          dec += part[i];
        }
      }
      if (at->IsObject()) {
        at = at->Find(dec);
      } else if (at->IsArray() && !dec.empty() &&
                 dec.find_first_not_of("0123456789") == std::string::npos && dec.size() < 9) {
        std::size_t i = std::stoul(dec);
        at = i < at->Items().size() ? &at->Items()[i] : nullptr;
      } else {
        at = nullptr;
      }
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return at;
  }

  static std::string GivenType(const Value& v) {
    switch (v.kind()) {
      case Kind::Null:
        return "null";
      case Kind::Bool:
        return "boolean";
      case Kind::Number:
        return v.IsInteger() ? "integer" : "number";
      case Kind::String:
        return "string";
      case Kind::Array:
      case Kind::Set:
        return "array";
      default:
        return "object";
    }
  }

  bool CheckType(const Value& s, const Value& v, const std::string& ctx,
                 std::vector<Violation>& out) {
    const Value* t = Key(s, "type");
    if (t == nullptr) return true;
    std::vector<std::string> types;
    if (t->IsString()) types.push_back(t->AsString());
    for (const Value& one : t->IsArray() ? t->Items() : ValueList{})
      types.push_back(one.AsString());
    std::string given = GivenType(v);
    auto has = [&](const char* n) {
      return std::find(types.begin(), types.end(), n) != types.end();
    };
    if (has(given.c_str()) || (given == "integer" && has("number"))) return true;
    std::string expected = types.size() == 1 ? types[0] : "";
    if (types.size() != 1) {
      expected = "[";
      for (std::size_t i = 0; i < types.size(); ++i) expected += (i ? "," : "") + types[i];
      expected += "]";
    }
    Add(out, ctx, "invalid_type", InvalidType(expected, given));
    return false;
  }

  std::vector<Violation> Sub(const Value& s, const Value& v, const std::string& ctx, int depth) {
    std::vector<Violation> out;
    Check(s, v, ctx, out, depth + 1);
    return out;
  }

  void Combinators(const Value& s, const Value& v, const std::string& ctx,
                   std::vector<Violation>& out, int depth) {
    if (const Value* any = Key(s, "anyOf")) {
      std::vector<Violation> best;
      bool ok = false;
      for (const Value& sub : any->Items()) {
        auto errs = Sub(sub, v, ctx, depth);
        if (errs.empty()) {
          ok = true;
          break;
        }
        if (best.empty() || errs.size() < best.size()) best = std::move(errs);
      }
      if (!ok) {
        Add(out, ctx, "number_any_of", "Must validate at least one schema (anyOf)");
        out.insert(out.end(), best.begin(), best.end());
      }
    }
    if (const Value* one = Key(s, "oneOf")) {
      std::vector<Violation> best;
      int valid = 0;
      for (const Value& sub : one->Items()) {
        auto errs = Sub(sub, v, ctx, depth);
        if (errs.empty()) {
          ++valid;
        } else if (best.empty() || errs.size() < best.size()) {
          best = std::move(errs);
        }
      }
      if (valid != 1) {
        Add(out, ctx, "number_one_of", "Must validate one and only one schema (oneOf)");
        if (valid == 0) out.insert(out.end(), best.begin(), best.end());
      }
    }
    if (const Value* all = Key(s, "allOf")) {
      std::vector<Violation> errs;
      bool ok = true;
      for (const Value& sub : all->Items()) {
        auto e = Sub(sub, v, ctx, depth);
        if (!e.empty()) ok = false;
        errs.insert(errs.end(), e.begin(), e.end());
      }
      if (!ok) {
        Add(out, ctx, "number_all_of", "Must validate all the schemas (allOf)");
        out.insert(out.end(), errs.begin(), errs.end());
      }
    }
    if (const Value* n = Key(s, "not"); n && Sub(*n, v, ctx, depth).empty()) {
      Add(out, ctx, "number_not", "Must not validate the schema (not)");
    }
    if (const Value* deps = Key(s, "dependencies"); deps && v.IsObject()) {
      for (const auto& [name, dep] : deps->Members()) {
        if (v.Find(name) == nullptr) continue;
        if (dep.IsArray()) {
          for (const Value& need : dep.Items()) {
            if (v.Find(need) == nullptr) {
              Add(out, ctx, "missing_dependency", "Has a dependency on " + need.AsString());
            }
          }
        } else {
          auto e = Sub(dep, v, ctx, depth);
          out.insert(out.end(), e.begin(), e.end());
        }
      }
    }
    if (const Value* cond = Key(s, "if")) {
      bool holds = Sub(*cond, v, ctx, depth).empty();
      const char* branch = holds ? "then" : "else";
      if (const Value* b = Key(s, branch)) {
        auto e = Sub(*b, v, ctx, depth);
        if (!e.empty()) {
          Add(out, ctx, holds ? "condition_then" : "condition_else",
              holds ? R"(Must validate "then" as "if" was valid)"
                    : R"(Must validate "else" as "if" was not valid)");
          out.insert(out.end(), e.begin(), e.end());
        }
      }
    }
  }

  void Array(const Value& s, const Value& v, const std::string& ctx, std::vector<Violation>& out,
             int depth) {
    const ValueList& items = v.Items();
    if (const Value* it = Key(s, "items")) {
      if (it->IsArray()) {
        const ValueList& schemas = it->Items();
        for (std::size_t i = 0; i < items.size() && i < schemas.size(); ++i) {
          Check(schemas[i], items[i], ctx + "." + std::to_string(i), out, depth + 1);
        }
        if (items.size() > schemas.size()) {
          if (const Value* extra = Key(s, "additionalItems")) {
            if (extra->IsFalse()) {
              Add(out, ctx, "array_no_additional_items", "No additional items allowed on array");
            } else {
              for (std::size_t i = schemas.size(); i < items.size(); ++i)
                Check(*extra, items[i], ctx + "." + std::to_string(i), out, depth + 1);
            }
          }
        }
      } else {
        for (std::size_t i = 0; i < items.size(); ++i)
          Check(*it, items[i], ctx + "." + std::to_string(i), out, depth + 1);
      }
    }
    if (const Value* m = Key(s, "minItems"); m && Compare(Value::Int(items.size()), *m) < 0)
      Add(out, ctx, "array_min_items", "Array must have at least " + Num(*m) + " items");
    if (const Value* m = Key(s, "maxItems"); m && Compare(Value::Int(items.size()), *m) > 0)
      Add(out, ctx, "array_max_items", "Array must have at most " + Num(*m) + " items");
    if (const Value* u = Key(s, "uniqueItems"); u && u->IsTrue()) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        for (std::size_t j = i + 1; j < items.size(); ++j) {
          if (items[i] == items[j]) {
            Add(out, ctx, "unique",
                "array items[" + std::to_string(i) + "," + std::to_string(j) + "] must be unique");
            i = items.size();
            break;
          }
        }
      }
    }
    if (const Value* c = Key(s, "contains")) {
      bool found = std::any_of(items.begin(), items.end(),
                               [&](const Value& x) { return Sub(*c, x, ctx, depth).empty(); });
      if (!found) Add(out, ctx, "contains", "At least one of the items must match");
    }
  }

  void Object(const Value& s, const Value& v, const std::string& ctx, std::vector<Violation>& out,
              int depth) {
    const Value size = Value::Int(static_cast<std::int64_t>(v.Size()));
    if (const Value* m = Key(s, "minProperties"); m && Compare(size, *m) < 0)
      Add(out, ctx, "array_min_properties", "Must have at least " + Num(*m) + " properties");
    if (const Value* m = Key(s, "maxProperties"); m && Compare(size, *m) > 0)
      Add(out, ctx, "array_max_properties", "Must have at most " + Num(*m) + " properties");
    if (const Value* req = Key(s, "required")) {
      for (const Value& name : req->Items()) {
        if (v.Find(name) == nullptr)
          AddProperty(out, name.AsString(), "required", name.AsString() + " is required");
      }
    }
    const Value* props = Key(s, "properties");
    const Value* patterns = Key(s, "patternProperties");
    const Value* extra = Key(s, "additionalProperties");
    for (const auto& [key, value] : v.Members()) {
      std::string name = key.IsString() ? key.AsString() : key.ToJson();
      bool known = props && props->Find(name) != nullptr;
      if (patterns) {
        for (const auto& [pattern, sub] : patterns->Members()) {
          if (RE2::PartialMatch(name, *Regex(pattern.AsString()))) {
            known = true;
            Check(sub, value, ctx + "." + name, out, depth + 1);
          }
        }
      }
      if (known || extra == nullptr) continue;
      if (extra->IsFalse()) {
        AddProperty(out, name, "additional_property_not_allowed",
                    "Additional property " + name + " is not allowed");
      } else {
        Check(*extra, value, ctx + "." + name, out, depth + 1);
      }
    }
    if (const Value* names = Key(s, "propertyNames")) {
      for (const auto& [key, value] : v.Members()) {
        if (!Sub(*names, key, ctx, depth).empty()) {
          AddProperty(out, key.AsString(), "invalid_property_name",
                      "Property name of \"" + key.AsString() + "\" does not match");
        }
      }
    }
  }

  void Properties(const Value& s, const Value& v, const std::string& ctx,
                  std::vector<Violation>& out, int depth) {
    const Value* props = Key(s, "properties");
    if (props == nullptr) return;
    for (const auto& [name, sub] : props->Members()) {
      if (const Value* x = v.Find(name))
        Check(sub, *x, ctx + "." + name.AsString(), out, depth + 1);
    }
  }

  void String(const Value& s, const Value& v, const std::string& ctx, std::vector<Violation>& out) {
    const std::string& str = v.AsString();
    const Value length = Value::Int(static_cast<std::int64_t>(Utf8Length(str)));
    if (const Value* m = Key(s, "minLength"); m && Compare(length, *m) < 0)
      Add(out, ctx, "string_gte", "String length must be greater than or equal to " + Num(*m));
    if (const Value* m = Key(s, "maxLength"); m && Compare(length, *m) > 0)
      Add(out, ctx, "string_lte", "String length must be less than or equal to " + Num(*m));
    if (const Value* p = Key(s, "pattern"); p && !RE2::PartialMatch(str, *Regex(p->AsString())))
      Add(out, ctx, "pattern", "Does not match pattern '" + p->AsString() + "'");
    if (const Value* f = Key(s, "format"); f && f->IsString() && !MatchesFormat(f->AsString(), str))
      Add(out, ctx, "format", "Does not match format '" + f->AsString() + "'");
  }

  void Number(const Value& s, const Value& v, const std::string& ctx, std::vector<Violation>& out) {
    if (const Value* m = Key(s, "multipleOf")) {
      bool ok;
      std::int64_t a, b;
      if (v.ToInt64(&a) && m->ToInt64(&b) && v.IsInteger() && m->IsInteger()) {
        ok = a % b == 0;
      } else {
        double q = v.AsDouble() / m->AsDouble();
        ok = std::fabs(q - std::round(q)) < 1e-9;
      }
      if (!ok) Add(out, ctx, "multiple_of", "Must be a multiple of " + Num(*m));
    }
    const Value* exMax = Key(s, "exclusiveMaximum");
    const Value* exMin = Key(s, "exclusiveMinimum");
    if (const Value* m = Key(s, "maximum")) {
      if (exMax && exMax->IsTrue()) {  // draft 4
        if (Compare(v, *m) >= 0) Add(out, ctx, "number_lt", "Must be less than " + Num(*m));
      } else if (Compare(v, *m) > 0) {
        Add(out, ctx, "number_lte", "Must be less than or equal to " + Num(*m));
      }
    }
    if (exMax && exMax->IsNumber() && Compare(v, *exMax) >= 0)
      Add(out, ctx, "number_lt", "Must be less than " + Num(*exMax));
    if (const Value* m = Key(s, "minimum")) {
      if (exMin && exMin->IsTrue()) {
        if (Compare(v, *m) <= 0) Add(out, ctx, "number_gt", "Must be greater than " + Num(*m));
      } else if (Compare(v, *m) < 0) {
        Add(out, ctx, "number_gte", "Must be greater than or equal to " + Num(*m));
      }
    }
    if (exMin && exMin->IsNumber() && Compare(v, *exMin) <= 0)
      Add(out, ctx, "number_gt", "Must be greater than " + Num(*exMin));
  }

  void Common(const Value& s, const Value& v, const std::string& ctx, std::vector<Violation>& out) {
    if (const Value* c = Key(s, "const"); c && !(*c == v))
      Add(out, ctx, "const", Field(ctx) + " does not match: " + c->ToJson());
    if (const Value* e = Key(s, "enum")) {
      const ValueList& allowed = e->Items();
      if (std::find(allowed.begin(), allowed.end(), v) == allowed.end()) {
        std::string list;
        for (std::size_t i = 0; i < allowed.size(); ++i)
          list += (i ? ", " : "") + allowed[i].ToJson();
        Add(out, ctx, "enum", Field(ctx) + " must be one of the following: " + list);
      }
    }
  }

  const Value& root_;
};

}  // namespace

std::string CheckSchema(const Value& schema) { return CheckNode(schema); }

std::vector<Violation> Validate(const Value& schema, const Value& document) {
  std::vector<Violation> out;
  Validator(schema).Check(schema, document, "(root)", out);
  return out;
}

}  // namespace tester::rego::bi::jsonschema

namespace tester::rego::bi {

namespace {

// A schema or document operand: a value, or JSON text standing for one.
errors::Err FromOperand(std::string_view fn, const Value& v, Value* out) {
  if (!v.IsString()) {
    *out = v;
    return nullptr;
  }
  auto parsed = ParseJson(v.AsString());
  if (parsed.err) return BuiltinErr(fn, parsed.err.Text());
  *out = parsed.value;
  return nullptr;
}

// [true, null] for a schema, [false, "jsonschema: <why not>"] otherwise.
errors::Err JsonVerifySchema(BuiltinContext&, Args a, Value* out) {
  Value schema;
  std::string why;
  if (a[0].IsString()) {
    auto parsed = ParseJson(a[0].AsString());
    if (parsed.err) why = parsed.err.Text();
    schema = parsed.value;
  } else {
    schema = a[0];
  }
  if (why.empty()) why = jsonschema::CheckSchema(schema);
  *out = why.empty() ? Value::Array({Value::Bool(true), Value::Null()})
                     : Value::Array({Value::Bool(false), Value::String("jsonschema: " + why)});
  return nullptr;
}

// [matches, [{"error", "type", "field", "desc"}...]]; a schema that is none is an error.
errors::Err JsonMatchSchema(BuiltinContext&, Args a, Value* out) {
  constexpr char kFn[] = "json.match_schema";
  Value document, schema;
  REGO_RETURN_IF_ERROR(FromOperand(kFn, a[0], &document));
  REGO_RETURN_IF_ERROR(FromOperand(kFn, a[1], &schema));
  if (std::string why = jsonschema::CheckSchema(schema); !why.empty()) return BuiltinErr(kFn, why);
  ValueList errs;
  for (const jsonschema::Violation& v : jsonschema::Validate(schema, document)) {
    errs.push_back(Value::Object({{Value::String("desc"), Value::String(v.desc)},
                                  {Value::String("error"), Value::String(v.Error())},
                                  {Value::String("field"), Value::String(v.field)},
                                  {Value::String("type"), Value::String(v.type)}}));
  }
  bool ok = errs.empty();
  *out = Value::Array({Value::Bool(ok), Value::Array(std::move(errs))});
  return nullptr;
}

}  // namespace

void RegisterJsonSchemaFunctions(std::vector<Builtin>& out) {
  static const Builtin functions[] = {
      {"json.verify_schema", 1, JsonVerifySchema},
      {"json.match_schema", 2, JsonMatchSchema},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
