// JSON built-ins: json.marshal*, json.unmarshal, json.is_valid, json.filter, json.remove,
// json.patch.

#include <algorithm>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

Value FilterPaths(const Value& v, const std::vector<ValueList>& paths, std::size_t depth);

// The "/"-separated segments of a JSON pointer's text, with "~0" and "~1" decoded; the
// leading slash (json.filter and json.remove: every leading slash) is not a segment.
std::vector<std::string> PointerTextSegments(std::string s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = s.find('/', start);
    std::string part =
        s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    std::string dec;
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
        dec += part[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        dec += part[i];
      }
    }
    out.push_back(std::move(dec));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// The paths argument of json.filter / json.remove: strings "a/b" or arrays.
errors::Err ParsePaths(std::string_view fn, const Value& arg, std::vector<ValueList>* out) {
  if (!arg.IsArray() && !arg.IsSet()) return OperandError(fn, 2, "one of {set, array}", arg);
  for (const Value& p : arg.Items()) {
    ValueList parts;
    if (p.IsString()) {
      std::string s = p.AsString();
      while (!s.empty() && s.front() == '/') s.erase(0, 1);
      for (std::string& seg : PointerTextSegments(std::move(s))) {
        parts.push_back(Value::String(std::move(seg)));
      }
    } else if (p.IsArray()) {
      parts = p.Items();
    } else {
      return TypeErr(fn,
                     "operand 2 must be one of {set, array} containing string paths or array of "
                     "path segments but got " +
                         std::string(TypeName(p)));
    }
    out->push_back(std::move(parts));
  }
  return nullptr;
}

bool KeyMatches(const Value& key, const Value& seg) {
  if (key == seg) return true;
  if (key.IsNumber() && seg.IsString()) return key.NumberText() == seg.AsString();
  return false;
}

// The paths that go on through key at depth, into *sub; true when one of them ends there.
bool PathsThrough(const Value& key, const std::vector<ValueList>& paths, std::size_t depth,
                  std::vector<ValueList>* sub) {
  bool ends = false;
  for (const auto& p : paths) {
    if (p.size() > depth && KeyMatches(key, p[depth])) {
      if (p.size() == depth + 1) ends = true;
      sub->push_back(p);
    }
  }
  return ends;
}

Value FilterPaths(const Value& v, const std::vector<ValueList>& paths, std::size_t depth) {
  for (const auto& p : paths) {
    if (p.size() == depth) return v;
  }
  if (v.IsObject()) {
    MemberList out;
    for (const auto& [k, x] : v.Members()) {
      std::vector<ValueList> sub;
      PathsThrough(k, paths, depth, &sub);
      if (sub.empty()) continue;
      Value f = FilterPaths(x, sub, depth + 1);
      if (f.defined()) out.emplace_back(k, f);
    }
    return Value::Object(std::move(out));
  }
  if (v.IsArray() || v.IsSet()) {
    ValueList out;
    for (std::size_t i = 0; i < v.Items().size(); ++i) {
      Value key = v.IsArray() ? Value::Int(static_cast<std::int64_t>(i)) : v.Items()[i];
      std::vector<ValueList> sub;
      PathsThrough(key, paths, depth, &sub);
      if (sub.empty()) continue;
      Value f = FilterPaths(v.Items()[i], sub, depth + 1);
      if (f.defined()) out.push_back(f);
    }
    return v.IsArray() ? Value::Array(std::move(out)) : Value::Set(std::move(out));
  }
  return Value();
}

Value RemovePaths(const Value& v, const std::vector<ValueList>& paths, std::size_t depth) {
  if (v.IsObject()) {
    MemberList out;
    for (const auto& [k, x] : v.Members()) {
      std::vector<ValueList> sub;
      if (PathsThrough(k, paths, depth, &sub)) continue;
      out.emplace_back(k, sub.empty() ? x : RemovePaths(x, sub, depth + 1));
    }
    return Value::Object(std::move(out));
  }
  if (v.IsArray() || v.IsSet()) {
    ValueList out;
    for (std::size_t i = 0; i < v.Items().size(); ++i) {
      Value key = v.IsArray() ? Value::Int(static_cast<std::int64_t>(i)) : v.Items()[i];
      std::vector<ValueList> sub;
      if (PathsThrough(key, paths, depth, &sub)) continue;
      out.push_back(sub.empty() ? v.Items()[i] : RemovePaths(v.Items()[i], sub, depth + 1));
    }
    return v.IsArray() ? Value::Array(std::move(out)) : Value::Set(std::move(out));
  }
  return v;
}

// JSON patch (RFC 6902).
bool PointerSegments(const Value& path, std::vector<std::string>* out) {
  if (path.IsArray()) {
    for (const Value& v : path.Items()) out->push_back(v.IsString() ? v.AsString() : v.ToJson());
    return true;
  }
  if (!path.IsString()) return false;
  std::string s = path.AsString();
  if (s.empty()) return true;
  if (s[0] == '/') s.erase(0, 1);
  for (std::string& seg : PointerTextSegments(std::move(s))) out->push_back(std::move(seg));
  return true;
}

bool ArrayIndex(const std::string& seg, std::size_t size, bool allowEnd, std::size_t* out) {
  if (allowEnd && seg == "-") {
    *out = size;
    return true;
  }
  if (seg.empty() || seg.size() > 18 || (seg.size() > 1 && seg[0] == '0') ||
      !std::all_of(seg.begin(), seg.end(), ::isdigit)) {
    return false;
  }
  *out = std::stoull(seg);
  return *out < size || (allowEnd && *out == size);
}

const Value* SetMember(const Value& set, const std::string& seg) {
  for (const Value& m : set.Items()) {
    if ((m.IsString() && m.AsString() == seg) || (!m.IsString() && m.ToJson() == seg)) return &m;
  }
  return nullptr;
}

bool PatchGet(const Value& doc, const std::vector<std::string>& segs, std::size_t i, Value* out) {
  if (i == segs.size()) {
    *out = doc;
    return true;
  }
  const std::string& seg = segs[i];
  if (doc.IsObject()) {
    const Value* v = doc.Find(std::string_view(seg));
    return v && PatchGet(*v, segs, i + 1, out);
  }
  if (doc.IsArray()) {
    std::size_t idx;
    return ArrayIndex(seg, doc.Items().size(), false, &idx) &&
           PatchGet(doc.Items()[idx], segs, i + 1, out);
  }
  if (doc.IsSet()) {
    const Value* m = SetMember(doc, seg);
    return m && PatchGet(*m, segs, i + 1, out);
  }
  return false;
}

// Rebuilds doc with the change at the end of segs: add (value defined) or remove.
bool PatchAt(const Value& doc, const std::vector<std::string>& segs, std::size_t i,
             const Value& value, bool add, Value* out) {
  const std::string& seg = segs[i];
  bool last = i + 1 == segs.size();
  if (doc.IsObject()) {
    MemberList m = doc.Members();
    Value key = Value::String(seg);
    auto it = std::find_if(m.begin(), m.end(), [&](const Member& e) { return e.first == key; });
    if (last) {
      if (add) {
        if (it != m.end()) {
          it->second = value;
        } else {
          m.emplace_back(key, value);
        }
      } else {
        if (it == m.end()) return false;
        m.erase(it);
      }
    } else {
      if (it == m.end()) return false;
      Value child;
      if (!PatchAt(it->second, segs, i + 1, value, add, &child)) return false;
      it->second = child;
    }
    *out = Value::Object(std::move(m));
    return true;
  }
  if (doc.IsArray()) {
    ValueList items = doc.Items();
    std::size_t idx;
    if (!ArrayIndex(seg, items.size(), last && add, &idx)) return false;
    if (last) {
      if (add) {
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(idx), value);
      } else {
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(idx));
      }
    } else {
      Value child;
      if (!PatchAt(items[idx], segs, i + 1, value, add, &child)) return false;
      items[idx] = child;
    }
    *out = Value::Array(std::move(items));
    return true;
  }
  if (doc.IsSet()) {
    ValueList items = doc.Items();
    if (last) {
      if (add) {
        // The member is named by its own text.
        if (!((value.IsString() && value.AsString() == seg) ||
              (!value.IsString() && value.ToJson() == seg)))
          return false;
        items.push_back(value);
      } else {
        const Value* m = SetMember(doc, seg);
        if (!m) return false;
        Value gone = *m;
        items.erase(std::find(items.begin(), items.end(), gone));
      }
      *out = Value::Set(std::move(items));
      return true;
    }
    const Value* m = SetMember(doc, seg);
    if (!m) return false;
    Value member = *m, child;
    if (!PatchAt(member, segs, i + 1, value, add, &child)) return false;
    items.erase(std::find(items.begin(), items.end(), member));
    items.push_back(child);
    *out = Value::Set(std::move(items));
    return true;
  }
  return false;
}

bool PatchOp(const Value& doc, const Value& op, Value* out) {
  if (!op.IsObject()) return false;
  const Value* name = op.Find("op");
  const Value* path = op.Find("path");
  if (!name || !name->IsString() || !path) return false;
  std::vector<std::string> segs;
  if (!PointerSegments(*path, &segs)) return false;
  const std::string& o = name->AsString();
  auto addAt = [&](const Value& d, const Value& v, Value* res) {
    if (segs.empty()) {
      *res = v;
      return true;
    }
    return PatchAt(d, segs, 0, v, true, res);
  };
  auto removeAt = [&](const Value& d, const std::vector<std::string>& at, Value* res) {
    if (at.empty()) return false;
    return PatchAt(d, at, 0, Value(), false, res);
  };
  if (o == "add") {
    const Value* v = op.Find("value");
    return v && addAt(doc, *v, out);
  }
  if (o == "remove") return removeAt(doc, segs, out);
  if (o == "replace") {
    const Value* v = op.Find("value");
    Value existing, removed;
    if (!v || !PatchGet(doc, segs, 0, &existing)) return false;
    if (segs.empty()) {
      *out = *v;
      return true;
    }
    return removeAt(doc, segs, &removed) && addAt(removed, *v, out);
  }
  if (o == "test") {
    const Value* v = op.Find("value");
    Value existing;
    if (!v || !PatchGet(doc, segs, 0, &existing) || !(existing == *v)) return false;
    *out = doc;
    return true;
  }
  if (o == "move" || o == "copy") {
    const Value* from = op.Find("from");
    std::vector<std::string> fromSegs;
    Value v;
    if (!from || !PointerSegments(*from, &fromSegs) || !PatchGet(doc, fromSegs, 0, &v))
      return false;
    Value base = doc;
    if (o == "move") {
      if (fromSegs == segs) {
        *out = doc;
        return true;
      }
      if (segs.size() > fromSegs.size() &&
          std::equal(fromSegs.begin(), fromSegs.end(), segs.begin()))
        return false;
      if (!removeAt(doc, fromSegs, &base)) return false;
    }
    return addAt(base, v, out);
  }
  return false;
}

// Indented JSON like Go's json.MarshalIndent, with the prefix on every line.
void WritePretty(const Value& v, const std::string& prefix, const std::string& indent, int level,
                 std::string& out) {
  auto newline = [&](int lvl) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < lvl; ++i) out += indent;
  };
  if ((v.IsArray() || v.IsSet()) && !v.Items().empty()) {
    out += '[';
    bool first = true;
    for (const Value& x : v.Items()) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      WritePretty(x, prefix, indent, level + 1, out);
    }
    newline(level);
    out += ']';
    return;
  }
  if (v.IsObject() && !v.Members().empty()) {
    out += '{';
    bool first = true;
    for (const auto& [k, x] : v.Members()) {
      if (!first) out += ',';
      first = false;
      newline(level + 1);
      out += k.IsString() ? k.ToJson() : Value::String(k.ToJson()).ToJson();
      out += ": ";
      WritePretty(x, prefix, indent, level + 1, out);
    }
    newline(level);
    out += '}';
    return;
  }
  out += v.ToJson();
}

errors::Err JsonMarshal(BuiltinContext&, Args a, Value* out) {
  *out = Value::String(a[0].ToJson());
  return nullptr;
}

errors::Err JsonMarshalWithOptions(BuiltinContext&, Args a, Value* out) {
  const char* fn = "json.marshal_with_options";
  REGO_RETURN_IF_ERROR(Want(fn, a, 1, Kind::Object));
  bool pretty = false, prettySet = false;
  std::string prefix, indent = "\t";
  bool custom = false;
  for (const auto& [k, v] : a[1].Members()) {
    std::string key = k.IsString() ? k.AsString() : k.ToString();
    if (key == "pretty") {
      if (!v.IsBool()) return TypeErr(fn, "operand 2 \"pretty\" must be a boolean");
      pretty = v.AsBool();
      prettySet = true;
    } else if (key == "indent" || key == "prefix") {
      if (!v.IsString()) return TypeErr(fn, "operand 2 \"" + key + "\" must be a string");
      (key == "indent" ? indent : prefix) = v.AsString();
      custom = true;
    } else {
      return TypeErr(fn, "object contained unknown key \"" + key + "\"");
    }
  }
  if (!prettySet) pretty = custom;
  if (!pretty) {
    *out = Value::String(a[0].ToJson());
    return nullptr;
  }
  std::string text = prefix;
  WritePretty(a[0], prefix, indent, 0, text);
  *out = Value::String(std::move(text));
  return nullptr;
}

errors::Err JsonPatch(BuiltinContext&, Args a, Value* out) {
  if (!a[1].IsArray()) return OperandError("json.patch", 2, "array", a[1]);
  Value doc = a[0];
  for (const Value& op : a[1].Items()) {
    Value next;
    if (!PatchOp(doc, op, &next)) return nullptr;  // a failing operation: undefined
    doc = next;
  }
  *out = doc;
  return nullptr;
}

errors::Err JsonUnmarshal(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("json.unmarshal", a, 0));
  auto r = ParseJson(a[0].AsString());
  if (r.err) return BuiltinErr("json.unmarshal", r.err.Text());
  *out = r.value;
  return nullptr;
}

errors::Err JsonIsValid(BuiltinContext&, Args a, Value* out) {
  *out = Value::Bool(a[0].IsString() && !ParseJson(a[0].AsString()).err);
  return nullptr;
}

errors::Err JsonFilter(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("json.filter", a, 0, Kind::Object));
  std::vector<ValueList> paths;
  REGO_RETURN_IF_ERROR(ParsePaths("json.filter", a[1], &paths));
  Value r = FilterPaths(a[0], paths, 0);
  *out = r.defined() ? r : Value::EmptyObject();
  return nullptr;
}

errors::Err JsonRemove(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(Want("json.remove", a, 0, Kind::Object));
  std::vector<ValueList> paths;
  REGO_RETURN_IF_ERROR(ParsePaths("json.remove", a[1], &paths));
  *out = RemovePaths(a[0], paths, 0);
  return nullptr;
}

}  // namespace

void RegisterJsonFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"json.marshal", 1, JsonMarshal},  {"json.marshal_with_options", 2, JsonMarshalWithOptions},
      {"json.patch", 2, JsonPatch},      {"json.unmarshal", 1, JsonUnmarshal},
      {"json.is_valid", 1, JsonIsValid}, {"json.filter", 2, JsonFilter},
      {"json.remove", 2, JsonRemove},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
