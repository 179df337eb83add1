// The GraphQL built-ins: graphql.parse_query, graphql.parse_schema, graphql.parse,
// graphql.parse_and_verify, graphql.is_valid and graphql.schema_is_valid.
//
// A query or schema operand is GraphQL text or a document already read (an object such as
// graphql.parse_query gives, or one a policy builds); documents read from text know where
// their parts stand, for messages.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "internal/lib/rego/builtins/graphql/parser.h"
#include "internal/lib/rego/builtins/graphql/schema.h"
#include "internal/lib/rego/builtins/graphql/validate.h"
#include "internal/lib/rego/builtins/registry.h"
#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

std::string Located(const std::string& message, int line, int column) {
  return message + " in GraphQL string at location " + std::to_string(line) + ":" +
         std::to_string(column);
}

errors::Err Parse(std::string_view fn, Args a, Value* out,
                  graphql::Parsed (*parse)(std::string_view, graphql::Positions*)) {
  REGO_RETURN_IF_ERROR(WantString(fn, a, 0));
  graphql::Parsed parsed = parse(a[0].AsString(), nullptr);
  if (!parsed.ok) {
    return BuiltinErr(fn, Located(parsed.error.message, parsed.error.line, parsed.error.column));
  }
  *out = std::move(parsed.document);
  return nullptr;
}

errors::Err ParseQuery(BuiltinContext&, Args a, Value* out) {
  return Parse("graphql.parse_query", a, out, graphql::ParseQuery);
}

errors::Err ParseSchema(BuiltinContext&, Args a, Value* out) {
  return Parse("graphql.parse_schema", a, out, graphql::ParseSchema);
}

// A query or schema operand as a document; error holds why it is none ("" when it is one).
struct Document {
  Value value;
  graphql::Positions positions;
  std::string error;
};

errors::Err Read(std::string_view fn, Args a, std::size_t i, bool schema, Document* out) {
  if (a[i].IsObject()) {
    out->value = a[i];
    return nullptr;
  }
  if (!a[i].IsString()) {
    return OperandError(fn, static_cast<int>(i) + 1, "one of {object, string}", a[i]);
  }
  graphql::Parsed parsed = schema ? graphql::ParseSchema(a[i].AsString(), &out->positions)
                                  : graphql::ParseQuery(a[i].AsString(), &out->positions);
  if (!parsed.ok) {
    out->error = Located(parsed.error.message, parsed.error.line, parsed.error.column);
  } else {
    out->value = std::move(parsed.document);
  }
  return nullptr;
}

// A schema operand read and built.
struct BuiltSchema {
  Value document;
  graphql::SchemaResult built;
};

// Schemas built from the same text are kept a while: a policy checks every request's query
// against the one schema it holds. Bounded in entries and in the size of their texts.
class SchemaCache {
 public:
  std::shared_ptr<const BuiltSchema> Get(const std::string& text) {
    if (text.size() > kMaxText) return nullptr;
    const std::lock_guard lock(mu_);
    const auto it = entries_.find(text);
    return it == entries_.end() ? nullptr : it->second;
  }
  void Put(const std::string& text, std::shared_ptr<const BuiltSchema> schema) {
    if (text.size() > kMaxText) return;
    const std::lock_guard lock(mu_);
    if (entries_.size() >= kMaxEntries) entries_.clear();
    entries_.emplace(text, std::move(schema));
  }

 private:
  static constexpr std::size_t kMaxEntries = 16;
  static constexpr std::size_t kMaxText = 256 << 10;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const BuiltSchema>> entries_;
};

SchemaCache& Cache() {
  static SchemaCache cache;
  return cache;
}

// The schema operand a[i] built; error holds why it is no valid schema ("" when it is one).
errors::Err ReadSchema(std::string_view fn, Args a, std::size_t i,
                       std::shared_ptr<const BuiltSchema>* out, std::string* error) {
  if (a[i].IsString()) {
    if (auto cached = Cache().Get(a[i].AsString())) {
      *out = std::move(cached);
      *error = (*out)->built.error;
      return nullptr;
    }
  }
  Document doc;
  REGO_RETURN_IF_ERROR(Read(fn, a, i, true, &doc));
  if (!doc.error.empty()) {
    *error = doc.error;
    return nullptr;
  }
  auto built = std::make_shared<BuiltSchema>();
  built->built = graphql::BuildSchema(doc.value);
  built->document = std::move(doc.value);
  if (a[i].IsString()) Cache().Put(a[i].AsString(), built);
  *error = built->built.error;
  *out = std::move(built);
  return nullptr;
}

// A query and a schema operand read, and the first reason the query fails against the
// schema ("" when it holds).
struct Checked {
  Document query;
  std::shared_ptr<const BuiltSchema> schema;
  std::string error;
};

errors::Err Check(std::string_view fn, Args a, Checked* out) {
  REGO_RETURN_IF_ERROR(Read(fn, a, 0, false, &out->query));
  std::string schemaError;
  REGO_RETURN_IF_ERROR(ReadSchema(fn, a, 1, &out->schema, &schemaError));
  if (!out->query.error.empty()) {
    out->error = out->query.error;
    return nullptr;
  }
  if (!schemaError.empty()) {
    out->error = schemaError;
    return nullptr;
  }
  const graphql::Problem p = graphql::ValidateQuery(out->schema->built.schema, out->query.value);
  if (!p.ok()) {
    graphql::Position at;
    if (p.at != nullptr && p.at->IsObject()) {
      const auto& positions = out->query.positions;
      if (const auto it = positions.find(&p.at->Members()); it != positions.end()) at = it->second;
    }
    out->error = Located(p.message, at.line, at.column);
  }
  return nullptr;
}

errors::Err ParseAndValidate(BuiltinContext&, Args a, Value* out) {
  constexpr std::string_view fn = "graphql.parse";
  Checked c;
  REGO_RETURN_IF_ERROR(Check(fn, a, &c));
  if (!c.error.empty()) return BuiltinErr(fn, c.error);
  *out = Value::Array({std::move(c.query.value), c.schema->document});
  return nullptr;
}

errors::Err ParseAndVerify(BuiltinContext&, Args a, Value* out) {
  Checked c;
  REGO_RETURN_IF_ERROR(Check("graphql.parse_and_verify", a, &c));
  if (!c.error.empty()) {
    *out = Value::Array({Value::Bool(false), Value::EmptyObject(), Value::EmptyObject()});
  } else {
    *out = Value::Array({Value::Bool(true), std::move(c.query.value), c.schema->document});
  }
  return nullptr;
}

errors::Err IsValid(BuiltinContext&, Args a, Value* out) {
  Checked c;
  REGO_RETURN_IF_ERROR(Check("graphql.is_valid", a, &c));
  *out = Value::Bool(c.error.empty());
  return nullptr;
}

errors::Err SchemaIsValid(BuiltinContext&, Args a, Value* out) {
  std::shared_ptr<const BuiltSchema> schema;
  std::string error;
  REGO_RETURN_IF_ERROR(ReadSchema("graphql.schema_is_valid", a, 0, &schema, &error));
  *out = Value::Bool(error.empty());
  return nullptr;
}

}  // namespace

void RegisterGraphqlFunctions(std::vector<Builtin>& out) {
  static const Builtin functions[] = {
      {"graphql.parse_query", 1, ParseQuery},
      {"graphql.parse_schema", 1, ParseSchema},
      {"graphql.parse", 2, ParseAndValidate},
      {"graphql.parse_and_verify", 2, ParseAndVerify},
      {"graphql.is_valid", 2, IsValid},
      {"graphql.schema_is_valid", 1, SchemaIsValid},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
