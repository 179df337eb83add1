// Encoding built-ins (JSON, base64, hex, URL query), bit operations and semantic versions.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "internal/lib/rego/builtins_internal.h"

namespace tester::rego::bi {

namespace {

// Evaluates the expression once and returns its error from the enclosing function if there is one.
// The do/while wrapper makes it a single statement, so it also works under an if without braces.
#define CHECK(expr)                  \
  do {                               \
    if (auto e_ = (expr)) return e_; \
  } while (0)

}  // namespace

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes into the alphabet, which
// must hold 64 characters. The bytes of "Man" are 0x4D616E, which gives the indexes 19, 22, 5 and
// 46.
std::string B64Encode(const std::string& in, const char* alphabet, bool pad) {
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte is left: its 8 bits fill two characters, the second ending in four zero bits. For "M"
  // the indexes are 19 and 16.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes are left: 16 bits fill three characters, the last ending in two zero bits.
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += "=";
  }
  return out;
}

// Works on its own copy of the input, since padding may be appended to it. On failure *out may
// hold a partly decoded result.
bool B64Decode(std::string in, const char* alphabet, bool padOptional, std::string* out) {
  if (padOptional) {
    while (in.size() % 4 != 0) in += '=';
  }
  // With padOptional the length is now a multiple of four. An input of five characters received
  // three '=' and is refused by the padding limit at the end.
  if (in.size() % 4 != 0) return false;
  out->clear();
  unsigned v = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      ++padding;
      // After the first '=' nothing but more '=' may follow.
      if (i + 1 < in.size() && in[i + 1] != '=') return false;
      continue;
    }
    if (padding) return false;
    const char* p = std::strchr(alphabet, c);
    // strchr also finds the terminating zero of the alphabet, so a NUL byte in the input would
    // count as a match without the second test.
    if (!p || c == 0) return false;
    // Old bits shift out at the top of v, which is harmless for an unsigned type: at most the low
    // 12 bits are still needed.
    v = (v << 6) | static_cast<unsigned>(p - alphabet);
    bits += 6;
    // The bit count runs 6, 12, 10, 8 before each test, so four characters give three bytes. Bits
    // left over at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      *out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return padding <= 2;
}

namespace {

Value FilterPaths(const Value& v, const std::vector<ValueList>& paths, std::size_t depth);

// The paths argument of json.filter / json.remove: strings "a/b" or arrays.
errors::Err ParsePaths(std::string_view fn, const Value& arg, std::vector<ValueList>* out) {
  // Both built-ins pass their paths as the second argument, hence the fixed operand number.
  if (!arg.IsArray() && !arg.IsSet()) return OperandError(fn, 2, "one of {set, array}", arg);
  for (const Value& p : arg.Items()) {
    ValueList parts;
    if (p.IsString()) {
      std::string s = p.AsString();
      while (!s.empty() && s.front() == '/') s.erase(0, 1);
      std::size_t start = 0;
      // Splits on '/' and keeps empty parts: "a//b" gives "a", "" and "b", and an empty string
      // gives one empty segment.
      while (true) {
        std::size_t slash = s.find('/', start);
        std::string part =
            s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // JSON pointer escapes.
        std::string dec;
        // Decoding happens after the split, so "a~1b" becomes the single segment "a/b". One pass
        // over the text also turns "~01" into "~1" and not into "/".
        for (std::size_t i = 0; i < part.size(); ++i) {
          if (part[i] == '~' && i + 1 < part.size() && (part[i + 1] == '0' || part[i + 1] == '1')) {
            dec += part[i + 1] == '0' ? '~' : '/';
            ++i;
          } else {
            dec += part[i];
          }
        }
        parts.push_back(Value::String(dec));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    } else if (p.IsArray()) {
      // Array segments are taken as they are: no escapes are decoded and numbers stay numbers. An
      // empty array makes a path without segments, which selects the whole document in FilterPaths
      // and matches nothing in RemovePaths.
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

// Lets the segment "0" from a string path match array index 0. The reverse does not hold: a string
// key "0" does not match a number segment.
bool KeyMatches(const Value& key, const Value& seg) {
  if (key == seg) return true;
  if (key.IsNumber() && seg.IsString()) return key.NumberText() == seg.AsString();
  return false;
}

// Keeps what the paths reach. The paths passed in have already matched the way down to v with
// their first depth segments, so each level compares only p[depth].
Value FilterPaths(const Value& v, const std::vector<ValueList>& paths, std::size_t depth) {
  for (const auto& p : paths) {
    // A path that ends here keeps the whole value, so "a" wins over a longer "a/b" in the same
    // list.
    if (p.size() == depth) return v;
  }
  if (v.IsObject()) {
    MemberList out;
    for (const auto& [k, x] : v.Members()) {
      std::vector<ValueList> sub;
      for (const auto& p : paths) {
        if (p.size() > depth && KeyMatches(k, p[depth])) sub.push_back(p);
      }
      if (sub.empty()) continue;
      Value f = FilterPaths(x, sub, depth + 1);
      // An undefined result means the path went deeper than the data. Filtering {"a": 1} by "a/b"
      // drops "a" and leaves an empty object.
      if (f.defined()) out.emplace_back(k, f);
    }
    return Value::Object(std::move(out));
  }
  if (v.IsArray() || v.IsSet()) {
    ValueList out;
    for (std::size_t i = 0; i < v.Items().size(); ++i) {
      // Array elements are matched by index, set members by their own value. Kept array elements
      // close up, so their indexes in the result can differ from those in v.
      Value key = v.IsArray() ? Value::Int(static_cast<std::int64_t>(i)) : v.Items()[i];
      std::vector<ValueList> sub;
      for (const auto& p : paths) {
        if (p.size() > depth && KeyMatches(key, p[depth])) sub.push_back(p);
      }
      if (sub.empty()) continue;
      Value f = FilterPaths(v.Items()[i], sub, depth + 1);
      if (f.defined()) out.push_back(f);
    }
    return v.IsArray() ? Value::Array(std::move(out)) : Value::Set(std::move(out));
  }
  // A scalar with path segments still to go has nothing to select; the caller leaves the entry
  // out.
  return Value();
}

// The counterpart of FilterPaths: it copies v and leaves out what the paths name. Paths that match
// nothing have no effect.
Value RemovePaths(const Value& v, const std::vector<ValueList>& paths, std::size_t depth) {
  if (v.IsObject()) {
    MemberList out;
    for (const auto& [k, x] : v.Members()) {
      std::vector<ValueList> sub;
      bool removed = false;
      for (const auto& p : paths) {
        if (p.size() > depth && KeyMatches(k, p[depth])) {
          // The path's last segment is at this depth, so the entry itself goes, even if other
          // paths lead further into it.
          if (p.size() == depth + 1) removed = true;
          sub.push_back(p);
        }
      }
      if (removed) continue;
      // Without a path through this member the value is copied as it is; otherwise the removal
      // goes on below it.
      out.emplace_back(k, sub.empty() ? x : RemovePaths(x, sub, depth + 1));
    }
    return Value::Object(std::move(out));
  }
  if (v.IsArray() || v.IsSet()) {
    ValueList out;
    for (std::size_t i = 0; i < v.Items().size(); ++i) {
      // The index is the position in the original array, so earlier removals don't shift later
      // ones: removing 0 and 1 from [x, y, z] leaves [z].
      Value key = v.IsArray() ? Value::Int(static_cast<std::int64_t>(i)) : v.Items()[i];
      std::vector<ValueList> sub;
      bool removed = false;
      for (const auto& p : paths) {
        if (p.size() > depth && KeyMatches(key, p[depth])) {
          if (p.size() == depth + 1) removed = true;
          sub.push_back(p);
        }
      }
      if (removed) continue;
      out.push_back(sub.empty() ? v.Items()[i] : RemovePaths(v.Items()[i], sub, depth + 1));
    }
    return v.IsArray() ? Value::Array(std::move(out)) : Value::Set(std::move(out));
  }
  // A scalar that a longer path tries to enter stays unchanged, unlike in FilterPaths, which drops
  // it.
  return v;
}

// Escapes byte by byte, so a character of several UTF-8 bytes gives several escapes: the bytes C3
// A9 become "%C3%A9". Spaces become '+', the form UrlUnescape reads back.
std::string UrlEscape(const std::string& s) {
  std::string out;
  char buf[4];
  // The unsigned type matters: isalnum must not get a negative value, and %02X would print a
  // sign-extended byte with too many digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

bool UrlUnescape(const std::string& s, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      *out += ' ';
    } else if (s[i] == '%') {
      // Both digits are checked before stoi, which would otherwise throw on bad text or accept a
      // sign or space. A cut-off "%4" at the end fails on the length test.
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return false;
      }
      *out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      // Moves to the second digit; the loop's own step then goes past it.
      i += 2;
    } else {
      *out += s[i];
    }
  }
  return true;
}

// Semantic versions: major.minor.patch[-pre][+build].
struct Semver {
  long long major = 0, minor = 0, patch = 0;
  // Dot-separated pre-release identifiers, empty for a release. Build metadata is checked by
  // ParseSemver but not stored, so it has no part in comparisons.
  std::vector<std::string> pre;
};

// Peels off the build part, then the pre-release, then reads the three numbers. Identifiers are
// appended to v->pre without clearing it, so the caller must pass a fresh Semver.
bool ParseSemver(const std::string& s, Semver* v) {
  std::string core = s;
  std::string pre;
  // The '+' is looked for before the '-' because build metadata may contain dashes: in "1.0.0+a-b"
  // there is no pre-release.
  std::size_t plus = core.find('+');
  if (plus != std::string::npos) {
    std::string build = core.substr(plus + 1);
    if (build.empty()) return false;
    for (char c : build) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
    }
    core = core.substr(0, plus);
  }
  // The first dash ends the numbers; later ones belong to the pre-release, so "1.0.0-x-y" has the
  // single identifier "x-y".
  std::size_t dash = core.find('-');
  if (dash != std::string::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return false;
  }
  long long* parts[3] = {&v->major, &v->minor, &v->patch};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.', start);
    if ((i < 2) == (dot == std::string::npos)) return false;
    std::string p = core.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // A component must fit 64 bits.
    if (p.empty() || (p.size() > 1 && p[0] == '0') || p.size() > 18) return false;
    // Digits are checked first because stoll would throw on letters and accept a sign. The limit
    // of 18 digits above keeps it from overflowing.
    for (char c : p) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    *parts[i] = std::stoll(p);
    // After the third number dot is npos and this wraps to 0, but the loop ends there and start is
    // not read again.
    start = dot + 1;
  }
  if (!pre.empty()) {
    std::size_t st = 0;
    while (true) {
      std::size_t dot = pre.find('.', st);
      std::string id = pre.substr(st, dot == std::string::npos ? std::string::npos : dot - st);
      // Catches empty identifiers, as in "1.0.0-a..b" or a trailing dot.
      if (id.empty()) return false;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      }
      v->pre.push_back(id);
      if (dot == std::string::npos) break;
      st = dot + 1;
    }
  }
  return true;
}

// Returns -1, 0 or 1. The three numbers decide first, then the pre-release identifiers from left
// to right.
int CompareSemver(const Semver& a, const Semver& b) {
  auto cmp = [](long long x, long long y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers a release ranks above its pre-releases: 1.0.0 is greater than 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    // ParseSemver never stores an empty identifier, for which all_of would be true.
    bool xn = std::all_of(x.begin(), x.end(), ::isdigit),
         yn = std::all_of(y.begin(), y.end(), ::isdigit);
    if (xn && yn) {
      // Numeric identifiers of any length: the longer is larger, else the text decides.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else if (xn != yn) {
      // A numeric identifier ranks below one that contains letters or dashes.
      return xn ? -1 : 1;
    } else if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list wins: 1.0.0-alpha is less than
  // 1.0.0-alpha.1.
  return cmp(static_cast<long long>(a.pre.size()), static_cast<long long>(b.pre.size()));
}

// Reads the first n operands into out, which must have room for n values. Integers that don't fit
// 64 bits give an error instead of being cut.
errors::Err Ints(std::string_view fn, Args a, std::size_t n, std::int64_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    CHECK(WantInteger(fn, a, i));
    if (!a[i].ToInt64(&out[i])) return BuiltinErr(fn, "integer out of range");
  }
  return nullptr;
}

// --- JSON patch (RFC 6902) ------------------------------------------------------------
bool PointerSegments(const Value& path, std::vector<std::string>* out) {
  if (path.IsArray()) {
    // Array paths carry no escapes. Segments that are not strings become their JSON text, so ["a",
    // 0] and "/a/0" give the same segments.
    for (const Value& v : path.Items()) out->push_back(v.IsString() ? v.AsString() : v.ToJson());
    return true;
  }
  if (!path.IsString()) return false;
  std::string s = path.AsString();
  // The empty string names the whole document and yields no segments, while "/" yields one empty
  // segment, the key "".
  if (s.empty()) return true;
  // The leading slash is optional and just one is removed, whereas ParsePaths strips all of them.
  if (s[0] == '/') s.erase(0, 1);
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
    out->push_back(dec);
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// Turns a segment into a position in an array of the given size. With allowEnd, "-" and the number
// equal to size name the place after the last element, which makes sense only for an insertion.
bool ArrayIndex(const std::string& seg, std::size_t size, bool allowEnd, std::size_t* out) {
  if (allowEnd && seg == "-") {
    *out = size;
    return true;
  }
  // Refuses leading zeros, signs and anything else but digits. The limit of 18 digits keeps stoull
  // from throwing on overflow.
  if (seg.empty() || seg.size() > 18 || (seg.size() > 1 && seg[0] == '0') ||
      !std::all_of(seg.begin(), seg.end(), ::isdigit)) {
    return false;
  }
  *out = std::stoull(seg);
  return *out < size || (allowEnd && *out == size);
}

// Finds a set member by its text: strings by content, other kinds by their JSON. The result points
// into the set and must not outlive it. If the string "1" and the number 1 are both members, the
// first in order is returned.
const Value* SetMember(const Value& set, const std::string& seg) {
  for (const Value& m : set.Items()) {
    if ((m.IsString() && m.AsString() == seg) || (!m.IsString() && m.ToJson() == seg)) return &m;
  }
  return nullptr;
}

// Follows segs from position i and copies the value found to *out. Returns false if a step is
// missing or leads into a scalar.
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
  // Needs i < segs.size(). PatchOp handles the empty path itself, before calling this function.
  const std::string& seg = segs[i];
  bool last = i + 1 == segs.size();
  if (doc.IsObject()) {
    // Edits a copy of the members and builds a new object from it, so doc stays unchanged if a
    // deeper step fails.
    MemberList m = doc.Members();
    Value key = Value::String(seg);
    auto it = std::find_if(m.begin(), m.end(), [&](const Member& e) { return e.first == key; });
    if (last) {
      if (add) {
        if (it != m.end()) {
          // Adding to an existing key replaces its value; in arrays an add inserts instead.
          it->second = value;
        } else {
          m.emplace_back(key, value);
        }
      } else {
        if (it == m.end()) return false;
        m.erase(it);
      }
    } else {
      // Parents along the path must already exist; they are not created.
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
    // The position after the last element is allowed only where an add ends, not for a removal or
    // a step on the way down.
    if (!ArrayIndex(seg, items.size(), last && add, &idx)) return false;
    if (last) {
      if (add) {
        // Later elements move one place to the right.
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
        // items is a separate copy, so the member found in doc is located there again by value.
        Value gone = *m;
        items.erase(std::find(items.begin(), items.end(), gone));
      }
      *out = Value::Set(std::move(items));
      return true;
    }
    const Value* m = SetMember(doc, seg);
    if (!m) return false;
    // Changing something inside a member changes the member itself, so the old one is taken out
    // and the rebuilt one put in.
    Value member = *m, child;
    if (!PatchAt(member, segs, i + 1, value, add, &child)) return false;
    items.erase(std::find(items.begin(), items.end(), member));
    items.push_back(child);
    *out = Value::Set(std::move(items));
    return true;
  }
  return false;
}

// Applies one operation to doc and writes the new document to *out. A malformed operation, a
// missing target or a failed test returns false.
bool PatchOp(const Value& doc, const Value& op, Value* out) {
  if (!op.IsObject()) return false;
  const Value* name = op.Find("op");
  const Value* path = op.Find("path");
  if (!name || !name->IsString() || !path) return false;
  std::vector<std::string> segs;
  if (!PointerSegments(*path, &segs)) return false;
  const std::string& o = name->AsString();
  // An add at the empty path replaces the whole document, which PatchAt cannot express.
  auto addAt = [&](const Value& d, const Value& v, Value* res) {
    if (segs.empty()) {
      *res = v;
      return true;
    }
    return PatchAt(d, segs, 0, v, true, res);
  };
  auto removeAt = [&](const Value& d, const std::vector<std::string>& at, Value* res) {
    // The document root cannot be removed.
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
    // The target must exist; without this check a replace could act like an add and create a new
    // member.
    if (!v || !PatchGet(doc, segs, 0, &existing)) return false;
    if (segs.empty()) {
      *out = *v;
      return true;
    }
    // Removing first is needed for arrays, where an add inserts. Replacing index 1 of [1, 2, 3] by
    // 9 goes through [1, 3] to [1, 9, 3].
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
    // A copy adds to the document as it is; a move swaps base for the document without the source.
    Value base = doc;
    if (o == "move") {
      if (fromSegs == segs) {
        *out = doc;
        return true;
      }
      // A value cannot move into itself: from "/a" to "/a/b" the target would vanish with the
      // source.
      if (segs.size() > fromSegs.size() &&
          std::equal(fromSegs.begin(), fromSegs.end(), segs.begin()))
        return false;
      if (!removeAt(doc, fromSegs, &base)) return false;
    }
    // For a move the target is looked up after the removal. Moving "/0" to "/2" in [1, 2, 3] first
    // leaves [2, 3], then appends at index 2 to give [2, 3, 1].
    return addAt(base, v, out);
  }
  return false;
}

// Indented JSON like Go's json.MarshalIndent, with the prefix on every line.
void WritePretty(const Value& v, const std::string& prefix, const std::string& indent, int level,
                 std::string& out) {
  // The prefix is written after a line break only, so the caller must put it before the first line
  // itself.
  auto newline = [&](int lvl) {
    out += '\n';
    out += prefix;
    for (int i = 0; i < lvl; ++i) out += indent;
  };
  // Empty arrays, sets and objects skip the indented forms and are written by ToJson at the end,
  // on one line.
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
      // JSON keys must be strings, so another kind of key is written as a string holding its JSON
      // text: the number 1 becomes "1".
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

}  // namespace

// Base64url with or without padding, as tokens carry it.
bool B64UrlDecode(std::string in, std::string* out) {
  while (!in.empty() && in.back() == '=') in.pop_back();
  out->clear();
  unsigned v = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64Url, c);
    // As in B64Decode, strchr would match a NUL byte against the end of the alphabet.
    if (p == nullptr || c == 0) return false;
    v = (v << 6) | static_cast<unsigned>(p - kB64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return true;
}

// Appends the handlers to the table as name, arity and function. They index their arguments
// without checking the count, so each arity must cover the operands its handler reads.
void RegisterEncoding(std::vector<Builtin>& b) {
  auto add = [&](const char* name, std::size_t arity, BuiltinFn fn) {
    b.push_back(Builtin{name, arity, fn});
  };

  add("json.marshal", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::String(a[0].ToJson());
    return nullptr;
  });
  // Options are checked strictly: an unknown key or a value of the wrong kind is an error, even
  // when pretty is false.
  add("json.marshal_with_options", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    const char* fn = "json.marshal_with_options";
    CHECK(Want(fn, a, 1, Kind::Object));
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
    // Without an explicit "pretty", giving an indent or prefix turns it on. An explicit false wins
    // over both.
    if (!prettySet) pretty = custom;
    if (!pretty) {
      *out = Value::String(a[0].ToJson());
      return nullptr;
    }
    std::string text = prefix;
    WritePretty(a[0], prefix, indent, 0, text);
    *out = Value::String(std::move(text));
    return nullptr;
  });
  add("json.patch", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    if (!a[1].IsArray()) return OperandError("json.patch", 2, "array", a[1]);
    // Each operation sees the result of the one before. *out is set only after the last has
    // succeeded, so a failing patch leaves no partial result.
    Value doc = a[0];
    for (const Value& op : a[1].Items()) {
      Value next;
      if (!PatchOp(doc, op, &next)) return nullptr;  // a failing operation: undefined
      doc = next;
    }
    *out = doc;
    return nullptr;
  });
  add("json.unmarshal", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("json.unmarshal", a, 0));
    auto r = ParseJson(a[0].AsString());
    if (r.err) return BuiltinErr("json.unmarshal", r.err.Text());
    *out = r.value;
    return nullptr;
  });
  // A non-string operand gives false, not an error; base64.is_valid below reports a type error
  // instead.
  add("json.is_valid", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(a[0].IsString() && !ParseJson(a[0].AsString()).err);
    return nullptr;
  });
  add("json.filter", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("json.filter", a, 0, Kind::Object));
    std::vector<ValueList> paths;
    CHECK(ParsePaths("json.filter", a[1], &paths));
    Value r = FilterPaths(a[0], paths, 0);
    *out = r.defined() ? r : Value::EmptyObject();
    return nullptr;
  });
  add("json.remove", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("json.remove", a, 0, Kind::Object));
    std::vector<ValueList> paths;
    CHECK(ParsePaths("json.remove", a[1], &paths));
    *out = RemovePaths(a[0], paths, 0);
    return nullptr;
  });
  add("base64.encode", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("base64.encode", a, 0));
    *out = Value::String(B64Encode(a[0].AsString(), kB64, true));
    return nullptr;
  });
  add("base64.decode", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("base64.decode", a, 0));
    std::string s;
    // Padding is required here; base64url.decode passes true and accepts input with or without it.
    if (!B64Decode(a[0].AsString(), kB64, false, &s))
      return BuiltinErr("base64.decode", "illegal base64 data");
    *out = Value::String(std::move(s));
    return nullptr;
  });
  add("base64.is_valid", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("base64.is_valid", a, 0));
    std::string s;
    *out = Value::Bool(B64Decode(a[0].AsString(), kB64, false, &s));
    return nullptr;
  });
  add("base64url.encode", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("base64url.encode", a, 0));
    *out = Value::String(B64Encode(a[0].AsString(), kB64Url, true));
    return nullptr;
  });
  add("base64url.encode_no_pad", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("base64url.encode_no_pad", a, 0));
    *out = Value::String(B64Encode(a[0].AsString(), kB64Url, false));
    return nullptr;
  });
  add("base64url.decode", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("base64url.decode", a, 0));
    std::string s;
    if (!B64Decode(a[0].AsString(), kB64Url, true, &s))
      return BuiltinErr("base64url.decode", "illegal base64 data");
    *out = Value::String(std::move(s));
    return nullptr;
  });
  add("hex.encode", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("hex.encode", a, 0));
    std::string s;
    char buf[4];
    // The unsigned type keeps bytes from 0x80 up from being sign-extended by %02x.
    for (unsigned char c : a[0].AsString()) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      s += buf;
    }
    *out = Value::String(std::move(s));
    return nullptr;
  });
  add("hex.decode", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("hex.decode", a, 0));
    const std::string& in = a[0].AsString();
    std::string s;
    for (std::size_t i = 0; i < in.size(); i += 2) {
      if (i + 1 >= in.size() || !std::isxdigit(static_cast<unsigned char>(in[i])) ||
          !std::isxdigit(static_cast<unsigned char>(in[i + 1]))) {
        // Points at the first faulty character of the pair. For "abc" the last 'c' is a hex digit,
        // so bad is 3, past the end, and the odd length is reported. For "abz" bad is 2 and the
        // invalid byte is reported instead.
        std::size_t bad = std::isxdigit(static_cast<unsigned char>(in[i])) ? i + 1 : i;
        if (bad >= in.size())
          return BuiltinErr("hex.decode", "encoding/hex: odd length hex string");
        char buf[48];
        std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'",
                      static_cast<unsigned char>(in[bad]), in[bad]);
        return BuiltinErr("hex.decode", buf);
      }
      s += static_cast<char>(std::stoi(in.substr(i, 2), nullptr, 16));
    }
    *out = Value::String(std::move(s));
    return nullptr;
  });
  add("urlquery.encode", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("urlquery.encode", a, 0));
    *out = Value::String(UrlEscape(a[0].AsString()));
    return nullptr;
  });
  add("urlquery.decode", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("urlquery.decode", a, 0));
    std::string s;
    if (!UrlUnescape(a[0].AsString(), &s))
      return BuiltinErr("urlquery.decode", "invalid URL escape");
    *out = Value::String(std::move(s));
    return nullptr;
  });
  add("urlquery.encode_object", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("urlquery.encode_object", a, 0, Kind::Object));
    std::string s;
    for (const auto& [k, v] : a[0].Members()) {
      if (!k.IsString())
        return OperandError("urlquery.encode_object", 1, "object[string: any]", a[0]);
      // A string counts as a list of one. Arrays and sets repeat the key, so {"a": ["x", "y"]}
      // gives "a=x&a=y", and an empty one adds nothing.
      ValueList vals;
      if (v.IsString()) {
        vals.push_back(v);
      } else if (v.IsArray() || v.IsSet()) {
        vals = v.Items();
      } else {
        return TypeErr("urlquery.encode_object",
                       "operand 1 must be object[string: string|array|set]");
      }
      for (const Value& x : vals) {
        if (!x.IsString())
          return TypeErr("urlquery.encode_object", "operand 1 values must be strings");
        if (!s.empty()) s += '&';
        s += UrlEscape(k.AsString()) + "=" + UrlEscape(x.AsString());
      }
    }
    *out = Value::String(std::move(s));
    return nullptr;
  });
  add("urlquery.decode_object", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("urlquery.decode_object", a, 0));
    // A vector of pairs keeps the keys in the order they first appear; repeated keys collect their
    // values in one list.
    std::vector<std::pair<std::string, ValueList>> acc;
    const std::string& s = a[0].AsString();
    std::size_t start = 0;
    while (start <= s.size()) {
      std::size_t amp = s.find('&', start);
      std::string part =
          s.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      // Empty parts, as in "a=1&&b=2" or after a trailing '&', are skipped.
      if (!part.empty()) {
        std::size_t eq = part.find('=');
        std::string k, v;
        // The first '=' separates key from value, so "a=1=2" gives the value "1=2". A part without
        // '=' gets an empty value. Unescaping comes after the split, so an escaped '&' or '='
        // stays data.
        if (!UrlUnescape(part.substr(0, eq), &k) ||
            !UrlUnescape(eq == std::string::npos ? "" : part.substr(eq + 1), &v)) {
          return BuiltinErr("urlquery.decode_object", "invalid URL escape");
        }
        bool found = false;
        for (auto& [key, vals] : acc) {
          if (key == k) {
            vals.push_back(Value::String(v));
            found = true;
          }
        }
        if (!found) acc.emplace_back(k, ValueList{Value::String(v)});
      }
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
    MemberList m;
    // Values are arrays even when a key occurs once.
    for (auto& [k, vals] : acc) m.emplace_back(Value::String(k), Value::Array(std::move(vals)));
    *out = Value::Object(std::move(m));
    return nullptr;
  });

  // Bits.
  add("bits.and", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t x[2];
    CHECK(Ints("bits.and", a, 2, x));
    *out = Value::Int(x[0] & x[1]);
    return nullptr;
  });
  add("bits.or", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t x[2];
    CHECK(Ints("bits.or", a, 2, x));
    *out = Value::Int(x[0] | x[1]);
    return nullptr;
  });
  add("bits.xor", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t x[2];
    CHECK(Ints("bits.xor", a, 2, x));
    *out = Value::Int(x[0] ^ x[1]);
    return nullptr;
  });
  // Flips all 64 bits in two's complement, so 5 becomes -6.
  add("bits.negate", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t x[1];
    CHECK(Ints("bits.negate", a, 1, x));
    *out = Value::Int(~x[0]);
    return nullptr;
  });
  add("bits.lsh", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t x[2];
    CHECK(Ints("bits.lsh", a, 2, x));
    if (x[1] < 0)
      return TypeErr("bits.lsh",
                     "operand 2 must be an unsigned integer number but got a negative integer");
    // Doubles a number value step by step instead of shifting x[0], because C++ leaves shifts by
    // 64 or more undefined. Shifting 3 by 2 goes 3, 6, 12.
    Value r = a[0];
    for (std::int64_t i = 0; i < x[1] && i < 4096; ++i) r = NumMul(r, Value::Int(2));
    *out = r;
    return nullptr;
  });
  add("bits.rsh", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    std::int64_t x[2];
    CHECK(Ints("bits.rsh", a, 2, x));
    // Counts of 64 and more are answered below without shifting, since C++ leaves such shifts
    // undefined: -1 for a negative operand and 0 otherwise, as if all bits had been shifted out.
    if (x[1] < 0)
      return TypeErr("bits.rsh",
                     "operand 2 must be an unsigned integer number but got a negative integer");
    *out = Value::Int(x[1] >= 64 ? (x[0] < 0 ? -1 : 0) : (x[0] >> x[1]));
    return nullptr;
  });

  // Semantic versions.
  add("semver.is_valid", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    Semver v;
    *out = Value::Bool(a[0].IsString() && ParseSemver(a[0].AsString(), &v));
    return nullptr;
  });
  add("semver.compare", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantString("semver.compare", a, 0));
    CHECK(WantString("semver.compare", a, 1));
    // Two fresh values, because ParseSemver appends identifiers to whatever the list already
    // holds.
    Semver x, y;
    if (!ParseSemver(a[0].AsString(), &x))
      return BuiltinErr("semver.compare",
                        "operand 1: string \"" + a[0].AsString() + "\" is not a valid SemVer");
    if (!ParseSemver(a[1].AsString(), &y))
      return BuiltinErr("semver.compare",
                        "operand 2: string \"" + a[1].AsString() + "\" is not a valid SemVer");
    *out = Value::Int(CompareSemver(x, y));
    return nullptr;
  });
}

#undef CHECK

}  // namespace tester::rego::bi
