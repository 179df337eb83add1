#include "internal/lib/rego/builtins/graphql/parser.h"

#include <functional>
#include <optional>
#include <utility>

#include "internal/lib/rego/builtins/graphql/ast.h"
#include "internal/lib/rego/builtins/graphql/lexer.h"

namespace tester::rego::bi::graphql {

namespace {

// The members of one object under construction; lists that stay empty are left out.
class Fields {
 public:
  Fields& Set(const char* name, Value v) {
    members_.emplace_back(Value::String(name), std::move(v));
    return *this;
  }
  Fields& Text(const char* name, std::string s) { return Set(name, Value::String(std::move(s))); }
  Fields& Flag(const char* name, bool b) { return Set(name, Value::Bool(b)); }
  Fields& List(const char* name, ValueList items) {
    if (!items.empty()) Set(name, Value::Array(std::move(items)));
    return *this;
  }
  Fields& Maybe(const char* name, std::optional<Value> v) {
    if (v) Set(name, std::move(*v));
    return *this;
  }
  Value Done() { return Value::Object(std::move(members_)); }

 private:
  MemberList members_;
};

ValueList Strings(const std::vector<std::string>& names) {
  ValueList out;
  for (const auto& n : names) out.push_back(Value::String(n));
  return out;
}

class Parser {
 public:
  Parser(std::string_view source, Positions* positions) : lexer_(source), positions_(positions) {
    token_ = lexer_.Next();
  }

  bool failed() const { return failed_; }
  const ParseError& error() const { return error_; }

  Value QueryDocument() {
    ValueList operations, fragments;
    while (!failed_ && !peek(TokenKind::End)) {
      if (peek(TokenKind::BraceL)) {
        operations.push_back(operation());
      } else if (peek(TokenKind::Name)) {
        const std::string& word = token_.value;
        if (word == "query" || word == "mutation" || word == "subscription") {
          operations.push_back(operation());
        } else if (word == "fragment") {
          fragments.push_back(fragmentDefinition());
        } else {
          unexpected();
        }
      } else {
        unexpected();
      }
    }
    return Fields().List("Operations", std::move(operations)).List("Fragments", std::move(fragments)).Done();
  }

  Value SchemaDocument() {
    ValueList schema, schemaExtensions, directives, definitions, extensions;
    while (!failed_ && !peek(TokenKind::End)) {
      const Token start = token_;
      const std::optional<std::string> desc = description();
      if (!peek(TokenKind::Name)) {
        unexpected();
        break;
      }
      const std::string word = token_.value;
      if (word == "extend") {
        if (desc) {
          fail(start, "Unexpected " + TokenText(start));
          break;
        }
        next();
        if (peek(TokenKind::Name) && token_.value == "schema") {
          schemaExtensions.push_back(schemaDefinition("", true));
        } else {
          extensions.push_back(typeDefinition(std::nullopt, true));
        }
      } else if (word == "schema") {
        schema.push_back(schemaDefinition(desc.value_or(""), false));
      } else if (word == "directive") {
        directives.push_back(directiveDefinition(desc.value_or("")));
      } else if (word == "scalar" || word == "type" || word == "interface" || word == "union" ||
                 word == "enum" || word == "input") {
        definitions.push_back(typeDefinition(desc.value_or(""), false));
      } else {
        unexpected();
      }
    }
    return Fields()
        .List("Schema", std::move(schema))
        .List("SchemaExtension", std::move(schemaExtensions))
        .List("Directives", std::move(directives))
        .List("Definitions", std::move(definitions))
        .List("Extensions", std::move(extensions))
        .Done();
  }

 private:
  // --- tokens ---

  Position here() const { return {token_.line, token_.column}; }
  // Notes where an object of the document starts.
  Value at(Position start, Value v) {
    if (positions_ != nullptr && v.IsObject() && v.Size() > 0) (*positions_)[&v.Members()] = start;
    return v;
  }

  bool peek(TokenKind k) const { return token_.kind == k; }
  bool peekKeyword(std::string_view word) const {
    return token_.kind == TokenKind::Name && token_.value == word;
  }
  Token next() {
    Token t = std::move(token_);
    token_ = lexer_.Next();
    return t;
  }
  // Takes a token of kind k when it is next.
  bool skip(TokenKind k) {
    if (failed_ || !peek(k)) return false;
    next();
    return true;
  }
  void fail(const Token& at, std::string message) {
    if (failed_) return;
    failed_ = true;
    error_ = {std::move(message), at.line, at.column};
  }
  void unexpected() { fail(token_, "Unexpected " + TokenText(token_)); }
  Token expect(TokenKind k) {
    if (failed_) return {};
    if (!peek(k)) {
      fail(token_, "Expected " + KindText(k) + ", found " + TokenText(token_));
      return {};
    }
    return next();
  }
  void expectKeyword(std::string_view word) {
    if (failed_) return;
    if (!peekKeyword(word)) {
      fail(token_, "Expected \"" + std::string(word) + "\", found " + TokenText(token_));
      return;
    }
    next();
  }
  std::string name() { return expect(TokenKind::Name).value; }

  // start item* end, possibly none; nothing when the next token is not start.
  void many(TokenKind start, TokenKind end, const std::function<void()>& item) {
    if (!skip(start)) return;
    while (!failed_ && !peek(end)) item();
    if (!failed_) next();
  }
  // start item+ end.
  void some(TokenKind start, TokenKind end, const std::function<void()>& item) {
    if (!skip(start)) return;
    bool any = false;
    while (!failed_ && !peek(end)) {
      any = true;
      item();
    }
    if (failed_) return;
    if (!any) {
      fail(token_, "expected at least one definition, found " + KindText(token_.kind));
      return;
    }
    next();
  }

  // Counts a level of nesting; false (and failed) past kMaxDepth.
  bool deeper() {
    if (++depth_ > kMaxDepth) {
      fail(token_, "the document nests deeper than " + std::to_string(kMaxDepth) + " levels");
      return false;
    }
    return true;
  }
  struct Level {
    Parser& p;
    ~Level() { --p.depth_; }
  };

  // --- executable definitions ---

  Value operation() {
    const Position start = here();
    if (peek(TokenKind::BraceL)) {
      return at(start, Fields()
                           .Text("Operation", "query")
                           .Text("Name", "")
                           .List("SelectionSet", selectionSet())
                           .Done());
    }
    const std::string op = next().value;
    std::string opName;
    if (peek(TokenKind::Name)) opName = next().value;
    ValueList variables = variableDefinitions();
    ValueList dirs = directives(false);
    ValueList selections = selectionSet();
    return at(start, Fields()
                         .Text("Operation", op)
                         .Text("Name", opName)
                         .List("VariableDefinitions", std::move(variables))
                         .List("Directives", std::move(dirs))
                         .List("SelectionSet", std::move(selections))
                         .Done());
  }

  ValueList variableDefinitions() {
    ValueList out;
    many(TokenKind::ParenL, TokenKind::ParenR, [&] {
      const Position start = here();
      expect(TokenKind::Dollar);
      std::string variable = name();
      expect(TokenKind::Colon);
      std::optional<Value> t = type();
      std::optional<Value> defaultValue;
      if (skip(TokenKind::Equals)) defaultValue = value(true);
      ValueList dirs = directives(true);
      out.push_back(at(start, Fields()
                                  .Text("Variable", variable)
                                  .Maybe("Type", std::move(t))
                                  .Maybe("DefaultValue", std::move(defaultValue))
                                  .List("Directives", std::move(dirs))
                                  .Flag("Used", false)
                                  .Done()));
    });
    return out;
  }

  ValueList selectionSet() {
    ValueList out;
    if (failed_) return out;
    if (!peek(TokenKind::BraceL)) {
      expect(TokenKind::BraceL);
      return out;
    }
    if (!deeper()) return out;
    Level level{*this};
    some(TokenKind::BraceL, TokenKind::BraceR, [&] { out.push_back(selection()); });
    return out;
  }

  Value selection() {
    if (peek(TokenKind::Spread)) return fragment();
    return field();
  }

  Value field() {
    const Position start = here();
    std::string alias = name();
    std::string fieldName = alias;
    if (skip(TokenKind::Colon)) fieldName = name();
    ValueList args = arguments(false);
    ValueList dirs = directives(false);
    ValueList selections;
    if (peek(TokenKind::BraceL)) selections = selectionSet();
    return at(start, Fields()
                         .Text("Alias", alias)
                         .Text("Name", fieldName)
                         .List("Arguments", std::move(args))
                         .List("Directives", std::move(dirs))
                         .List("SelectionSet", std::move(selections))
                         .Done());
  }

  Value fragment() {
    const Position start = here();
    expect(TokenKind::Spread);
    if (peekKeyword("on")) {
      next();
      std::string typeCondition = name();
      ValueList dirs = directives(false);
      ValueList selections = selectionSet();
      return at(start, inlineFragment(std::move(typeCondition), std::move(dirs),
                                      std::move(selections)));
    }
    if (peek(TokenKind::Name)) {
      std::string spread = name();
      ValueList dirs = directives(false);
      return at(start, Fields().Text("Name", spread).List("Directives", std::move(dirs)).Done());
    }
    ValueList dirs = directives(false);
    ValueList selections = selectionSet();
    return at(start, inlineFragment("", std::move(dirs), std::move(selections)));
  }

  static Value inlineFragment(std::string typeCondition, ValueList dirs, ValueList selections) {
    return Fields()
        .Text("TypeCondition", std::move(typeCondition))
        .List("Directives", std::move(dirs))
        .List("SelectionSet", std::move(selections))
        .Done();
  }

  Value fragmentDefinition() {
    const Position start = here();
    expectKeyword("fragment");
    if (peekKeyword("on")) {
      unexpected();
      return Value::Null();
    }
    std::string fragmentName = name();
    ValueList variables = variableDefinitions();
    expectKeyword("on");
    std::string typeCondition = name();
    ValueList dirs = directives(false);
    ValueList selections = selectionSet();
    return at(start, Fields()
                         .Text("Name", fragmentName)
                         .List("VariableDefinition", std::move(variables))
                         .Text("TypeCondition", typeCondition)
                         .List("Directives", std::move(dirs))
                         .List("SelectionSet", std::move(selections))
                         .Done());
  }

  ValueList arguments(bool isConst) {
    ValueList out;
    many(TokenKind::ParenL, TokenKind::ParenR, [&] {
      const Position start = here();
      std::string argName = name();
      expect(TokenKind::Colon);
      std::optional<Value> v = value(isConst);
      out.push_back(
          at(start, Fields().Text("Name", argName).Maybe("Value", std::move(v)).Done()));
    });
    return out;
  }

  ValueList directives(bool isConst) {
    ValueList out;
    while (!failed_ && peek(TokenKind::At)) {
      const Position start = here();
      next();
      std::string directiveName = name();
      ValueList args = arguments(isConst);
      out.push_back(at(start, Fields()
                                  .Text("Name", directiveName)
                                  .List("Arguments", std::move(args))
                                  .Text("Location", "")
                                  .Done()));
    }
    return out;
  }

  static Value scalarValue(std::string raw, int kind) {
    return Fields()
        .Text("Raw", std::move(raw))
        .Set("Kind", Value::Int(kind))
        .Flag("ExpectedTypeHasDefault", false)
        .Done();
  }

  std::optional<Value> value(bool isConst) {
    const Position start = here();
    std::optional<Value> v = valueAt(isConst);
    if (v) v = at(start, std::move(*v));
    return v;
  }

  std::optional<Value> valueAt(bool isConst) {
    if (failed_) return std::nullopt;
    if (!deeper()) return std::nullopt;
    Level level{*this};
    switch (token_.kind) {
      case TokenKind::BracketL:
      case TokenKind::BraceL: {
        // A list's items have no names; an object's fields have theirs.
        const bool list = peek(TokenKind::BracketL);
        ValueList children;
        many(token_.kind, list ? TokenKind::BracketR : TokenKind::BraceR, [&] {
          const Position childStart = here();
          std::string childName;
          if (!list) {
            childName = name();
            expect(TokenKind::Colon);
          }
          std::optional<Value> item = value(isConst);
          children.push_back(at(
              childStart, Fields().Text("Name", childName).Maybe("Value", std::move(item)).Done()));
        });
        return Fields()
            .Text("Raw", "")
            .List("Children", std::move(children))
            .Set("Kind", Value::Int(list ? kList : kObject))
            .Flag("ExpectedTypeHasDefault", false)
            .Done();
      }
      case TokenKind::Dollar:
        if (isConst) {
          unexpected();
          return std::nullopt;
        }
        next();
        return scalarValue(name(), kVariable);
      case TokenKind::Int: return scalarValue(next().value, kInt);
      case TokenKind::Float: return scalarValue(next().value, kFloat);
      case TokenKind::String: return scalarValue(next().value, kString);
      case TokenKind::BlockString: return scalarValue(next().value, kBlock);
      case TokenKind::Name: {
        std::string word = next().value;
        if (word == "true" || word == "false") return scalarValue(std::move(word), kBoolean);
        if (word == "null") return scalarValue(std::move(word), kNull);
        return scalarValue(std::move(word), kEnum);
      }
      default:
        unexpected();
        return std::nullopt;
    }
  }

  std::optional<Value> type() {
    if (failed_) return std::nullopt;
    if (!deeper()) return std::nullopt;
    Level level{*this};
    std::optional<Value> elem;
    std::string named;
    if (skip(TokenKind::BracketL)) {
      elem = type();
      expect(TokenKind::BracketR);
    } else {
      named = name();
    }
    const bool nonNull = skip(TokenKind::Bang);
    if (failed_) return std::nullopt;
    return Fields()
        .Text("NamedType", named)
        .Maybe("Elem", std::move(elem))
        .Flag("NonNull", nonNull)
        .Done();
  }

  // --- type system definitions ---

  std::optional<std::string> description() {
    if (peek(TokenKind::String) || peek(TokenKind::BlockString)) return next().value;
    return std::nullopt;
  }

  // A schema's definition, whose operation types are required, or an extension, which needs
  // directives or operation types.
  Value schemaDefinition(std::string desc, bool extension) {
    expectKeyword("schema");
    ValueList dirs = directives(true);
    ValueList operationTypes;
    if (!extension && !peek(TokenKind::BraceL)) expect(TokenKind::BraceL);
    if (peek(TokenKind::BraceL)) {
      some(TokenKind::BraceL, TokenKind::BraceR, [&] { operationTypes.push_back(operationType()); });
    }
    if (!failed_ && extension && dirs.empty() && operationTypes.empty()) unexpected();
    return Fields()
        .Text("Description", std::move(desc))
        .List("Directives", std::move(dirs))
        .List("OperationTypes", std::move(operationTypes))
        .Done();
  }

  Value operationType() {
    std::string op;
    if (peekKeyword("query") || peekKeyword("mutation") || peekKeyword("subscription")) {
      op = next().value;
    } else {
      unexpected();
    }
    expect(TokenKind::Colon);
    std::string typeName = name();
    return Fields().Text("Operation", op).Text("Type", typeName).Done();
  }

  // A type's definition (desc given) or extension (desc empty, extension true).
  Value typeDefinition(std::optional<std::string> desc, bool extension) {
    if (failed_) return Value::Null();
    if (extension && !peek(TokenKind::Name)) {
      unexpected();
      return Value::Null();
    }
    const std::string word = next().value;
    std::string kind;
    std::string typeName = name();
    std::vector<std::string> interfaces, types;
    ValueList dirs, fields, enumValues;
    if (word == "scalar") {
      kind = "SCALAR";
      dirs = directives(true);
    } else if (word == "type" || word == "interface") {
      kind = word == "type" ? "OBJECT" : "INTERFACE";
      interfaces = implements();
      dirs = directives(true);
      if (peek(TokenKind::BraceL)) fields = fieldDefinitions();
    } else if (word == "union") {
      kind = "UNION";
      dirs = directives(true);
      if (skip(TokenKind::Equals)) {
        skip(TokenKind::Pipe);
        types.push_back(name());
        while (!failed_ && skip(TokenKind::Pipe)) types.push_back(name());
      }
    } else if (word == "enum") {
      kind = "ENUM";
      dirs = directives(true);
      if (peek(TokenKind::BraceL)) {
        some(TokenKind::BraceL, TokenKind::BraceR, [&] {
          std::string d = description().value_or("");
          std::string valueName = name();
          ValueList valueDirs = directives(true);
          enumValues.push_back(Fields()
                                   .Text("Description", std::move(d))
                                   .Text("Name", valueName)
                                   .List("Directives", std::move(valueDirs))
                                   .Done());
        });
      }
    } else if (word == "input") {
      kind = "INPUT_OBJECT";
      dirs = directives(true);
      if (peek(TokenKind::BraceL)) {
        some(TokenKind::BraceL, TokenKind::BraceR, [&] { fields.push_back(inputValue()); });
      }
    } else {
      fail(token_, "Unexpected Name \"" + word + "\"");
      return Value::Null();
    }
    if (!failed_ && extension && interfaces.empty() && dirs.empty() && fields.empty() &&
        types.empty() && enumValues.empty()) {
      unexpected();
    }
    return Fields()
        .Text("Kind", kind)
        .Text("Description", desc.value_or(""))
        .Text("Name", typeName)
        .List("Directives", std::move(dirs))
        .List("Interfaces", Strings(interfaces))
        .List("Fields", std::move(fields))
        .List("Types", Strings(types))
        .List("EnumValues", std::move(enumValues))
        .Flag("BuiltIn", false)
        .Done();
  }

  std::vector<std::string> implements() {
    std::vector<std::string> out;
    if (!peekKeyword("implements")) return out;
    next();
    skip(TokenKind::Amp);
    out.push_back(name());
    while (!failed_ && skip(TokenKind::Amp)) out.push_back(name());
    return out;
  }

  ValueList fieldDefinitions() {
    ValueList out;
    some(TokenKind::BraceL, TokenKind::BraceR, [&] {
      std::string d = description().value_or("");
      std::string fieldName = name();
      ValueList args = argumentDefinitions();
      expect(TokenKind::Colon);
      std::optional<Value> t = type();
      ValueList dirs = directives(true);
      out.push_back(Fields()
                        .Text("Description", std::move(d))
                        .Text("Name", fieldName)
                        .List("Arguments", std::move(args))
                        .Maybe("Type", std::move(t))
                        .List("Directives", std::move(dirs))
                        .Done());
    });
    return out;
  }

  // The arguments a field or a directive defines, in parentheses; none without them.
  ValueList argumentDefinitions() {
    ValueList out;
    many(TokenKind::ParenL, TokenKind::ParenR, [&] { out.push_back(inputValue()); });
    return out;
  }

  Value inputValue() {
    std::string d = description().value_or("");
    std::string valueName = name();
    expect(TokenKind::Colon);
    std::optional<Value> t = type();
    std::optional<Value> defaultValue;
    if (skip(TokenKind::Equals)) defaultValue = value(true);
    ValueList dirs = directives(true);
    return Fields()
        .Text("Description", std::move(d))
        .Text("Name", valueName)
        .Maybe("DefaultValue", std::move(defaultValue))
        .Maybe("Type", std::move(t))
        .List("Directives", std::move(dirs))
        .Done();
  }

  Value directiveDefinition(std::string desc) {
    expectKeyword("directive");
    expect(TokenKind::At);
    std::string directiveName = name();
    ValueList args = argumentDefinitions();
    bool repeatable = false;
    if (peekKeyword("repeatable")) {
      next();
      repeatable = true;
    }
    expectKeyword("on");
    std::vector<std::string> locations;
    skip(TokenKind::Pipe);
    do {
      if (failed_) break;
      if (peek(TokenKind::Name) && !IsDirectiveLocation(token_.value)) {
        unexpected();
        break;
      }
      locations.push_back(name());
    } while (skip(TokenKind::Pipe));
    return Fields()
        .Text("Description", std::move(desc))
        .Text("Name", directiveName)
        .List("Arguments", std::move(args))
        .Flag("IsRepeatable", repeatable)
        .List("Locations", Strings(locations))
        .Done();
  }

  Lexer lexer_;
  Token token_;
  bool failed_ = false;
  ParseError error_;
  int depth_ = 0;
  Positions* positions_;
};

Parsed Finish(Parser& p, Value document) {
  Parsed out;
  if (p.failed()) {
    out.error = p.error();
    return out;
  }
  out.ok = true;
  out.document = std::move(document);
  return out;
}

}  // namespace

Parsed ParseQuery(std::string_view source, Positions* positions) {
  Parser p(source, positions);
  Value doc = p.QueryDocument();
  return Finish(p, std::move(doc));
}

Parsed ParseSchema(std::string_view source, Positions* positions) {
  Parser p(source, positions);
  Value doc = p.SchemaDocument();
  return Finish(p, std::move(doc));
}

}  // namespace tester::rego::bi::graphql
