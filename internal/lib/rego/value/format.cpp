// Values as text: JSON (sets as arrays) and Rego (sets in braces, set() when empty).
#include "internal/lib/rego/value.h"
#include "internal/lib/text/json_string.h"

namespace tester::rego {

namespace {

using text::AppendJsonString;

// Turns values into text by walking them recursively and appending to a single string, once in
// JSON form and once in Rego form. The Rego writer handles collections and undefined itself and
// passes the other scalars to the JSON writer, so strings are quoted and escaped alike in both.
// Members are written in their stored order, which is already sorted, so nothing is sorted here.
void WriteJson(const Value& v, std::string& out) {
  switch (v.kind()) {
    // JSON has no undefined, so in this form it cannot be told from null; WriteRego keeps the two
    // apart.
    case Kind::Undefined:
      out += "null";
      return;
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case Kind::Number:
      out += v.NumberText();
      return;
    case Kind::String:
      AppendJsonString(out, v.AsString());
      return;
    case Kind::Array:
    case Kind::Set: {
      out += '[';
      bool first = true;
      for (const Value& item : v.Items()) {
        if (!first) out += ',';
        first = false;
        WriteJson(item, out);
      }
      out += ']';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, val] : v.Members()) {
        if (!first) out += ',';
        first = false;
        if (k.IsString()) {
          AppendJsonString(out, k.AsString());
        } else {
          // JSON keys must be strings, so other keys are quoted as text: the number 1 becomes "1"
          // and the array [1,2] becomes "[1,2]".
          AppendJsonString(out, k.kind() == Kind::Number ? k.NumberText() : k.ToJson());
        }
        out += ':';
        WriteJson(val, out);
      }
      out += '}';
      return;
    }
  }
}

void WriteRego(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.Items()) {
        if (!first) out += ", ";
        first = false;
        WriteRego(item, out);
      }
      out += ']';
      return;
    }
    case Kind::Set: {
      // Empty braces would read as an empty object, so the empty set needs its own spelling.
      if (v.Items().empty()) {
        out += "set()";
        return;
      }
      out += '{';
      bool first = true;
      for (const Value& item : v.Items()) {
        if (!first) out += ", ";
        first = false;
        WriteRego(item, out);
      }
      out += '}';
      return;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, val] : v.Members()) {
        if (!first) out += ", ";
        first = false;
        WriteRego(k, out);
        out += ": ";
        WriteRego(val, out);
      }
      out += '}';
      return;
    }
    case Kind::Undefined:
      out += "undefined";
      return;
    // Null, booleans, numbers and strings look the same in both forms.
    default:
      WriteJson(v, out);
  }
}

}  // namespace

std::string Value::ToJson() const {
  std::string out;
  WriteJson(*this, out);
  return out;
}
std::string Value::ToString() const {
  std::string out;
  WriteRego(*this, out);
  return out;
}

}  // namespace tester::rego
