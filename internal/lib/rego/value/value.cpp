#include "internal/lib/rego/value.h"

#include <gmpxx.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

namespace tester::rego {

namespace detail {
struct StrNode : Node {
  std::string s;
  explicit StrNode(std::string v) : Node(Kind::String), s(std::move(v)) {}
};
struct ListNode : Node {
  ValueList items;
  ListNode(Kind k, ValueList v) : Node(k), items(std::move(v)) {}
};
struct ObjNode : Node {
  MemberList members;
  explicit ObjNode(MemberList m) : Node(Kind::Object), members(std::move(m)) {}
};
struct BigNode : Node {
  mpz_class z;
  explicit BigNode(mpz_class v) : Node(Kind::Number), z(std::move(v)) { sub = 1; }
};
struct DecNode : Node {
  mpq_class q;
  std::string text;
  DecNode(mpq_class v, std::string t) : Node(Kind::Number), q(std::move(v)), text(std::move(t)) {
    sub = 2;
  }
};
}  // namespace detail

using detail::BigNode;
using detail::DecNode;
using detail::ListNode;
using detail::ObjNode;
using detail::StrNode;

namespace {
const std::string kEmptyString;
const ValueList kEmptyList;
const MemberList kEmptyMembers;

Value FromMpz(const mpz_class& z) {
  if (z.fits_slong_p()) return Value::Int(z.get_si());
  return Value(new BigNode(z));
}

mpq_class ToMpq(const Value& v) {
  const detail::Node* n = v.node();
  if (n == nullptr) return mpq_class(mpz_class(static_cast<long>(v.AsInt64())));
  if (n->sub == 1) return mpq_class(static_cast<const BigNode*>(n)->z);
  return static_cast<const DecNode*>(n)->q;
}

std::string ShortestDouble(double d) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // Prefer plain notation for moderate exponents, as JSON encoders of the language do.
  if (s.find('e') != std::string::npos && std::fabs(d) >= 1e-6 && std::fabs(d) < 1e21) {
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    s.assign(buf, res.ptr);
  }
  return s;
}

// Exact decimal text of q when its expansion terminates within a sane length.
bool TerminatingText(const mpq_class& q, std::string* out) {
  mpz_class den = q.get_den();
  int twos = 0, fives = 0;
  while (mpz_divisible_ui_p(den.get_mpz_t(), 2)) {
    den /= 2;
    ++twos;
  }
  while (mpz_divisible_ui_p(den.get_mpz_t(), 5)) {
    den /= 5;
    ++fives;
  }
  if (den != 1) return false;
  int digits = std::max(twos, fives);
  if (digits > 40) return false;
  mpz_class scale;
  mpz_ui_pow_ui(scale.get_mpz_t(), 10, static_cast<unsigned long>(digits));
  mpz_class scaled = q.get_num() * scale / q.get_den();
  bool neg = scaled < 0;
  if (neg) scaled = -scaled;
  std::string s = scaled.get_str();
  if (static_cast<int>(s.size()) <= digits)
    s.insert(0, static_cast<std::size_t>(digits) + 1 - s.size(), '0');
  std::string intPart = s.substr(0, s.size() - static_cast<std::size_t>(digits));
  std::string frac = s.substr(s.size() - static_cast<std::size_t>(digits));
  *out = (neg ? "-" : "") + intPart + "." + frac;
  return true;
}

Value FromMpq(mpq_class q) {
  q.canonicalize();
  if (q.get_den() == 1) return FromMpz(q.get_num());
  std::string text;
  if (!TerminatingText(q, &text)) {
    double d = q.get_d();
    text = ShortestDouble(d);
    Value parsed = Value::NumberFromText(text);
    if (parsed.defined()) return parsed;
  }
  return Value(new DecNode(std::move(q), std::move(text)));
}

int KindRank(Kind k) { return static_cast<int>(k); }

int CompareNumbers(const Value& a, const Value& b) {
  if (a.FitsInt64() && b.FitsInt64()) {
    return a.AsInt64() < b.AsInt64() ? -1 : (a.AsInt64() > b.AsInt64() ? 1 : 0);
  }
  int c = cmp(ToMpq(a), ToMpq(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void WriteJson(const Value& v, std::string& out) {
  switch (v.kind()) {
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
    default:
      WriteJson(v, out);
  }
}

// A JSON reader that keeps numbers exact: each number is read from its own text.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  bool Read(Value* out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    if (i_ != s_.size()) return fail("unexpected data after the document");
    return true;
  }
  const std::string& error() const { return error_; }

 private:
  static constexpr int kMaxDepth = 512;

  bool fail(const std::string& msg) {
    if (error_.empty()) error_ = msg + " at byte " + std::to_string(i_);
    return false;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return fail("invalid literal");
    i_ += word.size();
    return true;
  }
  bool value(Value* out, int depth) {
    if (depth > kMaxDepth) return fail("document nested too deeply");
    if (i_ >= s_.size()) return fail("unexpected end of input");
    switch (s_[i_]) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string str;
        if (!string(&str)) return false;
        *out = Value::String(std::move(str));
        return true;
      }
      case 't':
        *out = Value::Bool(true);
        return literal("true");
      case 'f':
        *out = Value::Bool(false);
        return literal("false");
      case 'n':
        *out = Value::Null();
        return literal("null");
      default:
        return number(out);
    }
  }
  bool number(Value* out) {
    std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [&]() {
      std::size_t d = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - d;
    };
    std::size_t intDigits = digits();
    if (intDigits == 0) return fail("invalid value");
    if (intDigits > 1 && s_[i_ - intDigits] == '0') return fail("invalid number");
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return fail("invalid number");
    }
    *out = Value::NumberFromText(s_.substr(start, i_ - start));
    if (!out->defined()) return fail("invalid number");
    return true;
  }
  bool hex4(char32_t* cp) {
    if (i_ + 4 > s_.size()) return fail("invalid escape");
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape");
      }
    }
    *cp = v;
    return true;
  }
  bool string(std::string* out) {
    ++i_;  // the opening quote
    while (true) {
      std::size_t run = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) >= 0x20)
        ++i_;
      out->append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return fail("unterminated string");
      char c = s_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return fail("control character in string");
      if (++i_ >= s_.size()) return fail("unterminated string");
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out += e;
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            char32_t lo = 0;
            if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              i_ += 2;
              if (!hex4(&lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                Utf8Append(*out, 0xFFFD);
                cp = lo;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          Utf8Append(*out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }
  bool array(Value* out, int depth) {
    ++i_;
    ValueList items;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      *out = Value::Array(std::move(items));
      return true;
    }
    while (true) {
      skipSpace();
      Value v;
      if (!value(&v, depth + 1)) return false;
      items.push_back(std::move(v));
      skipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        *out = Value::Array(std::move(items));
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }
  bool object(Value* out, int depth) {
    ++i_;
    MemberList members;
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      *out = Value::Object(std::move(members));
      return true;
    }
    while (true) {
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a string key");
      std::string key;
      if (!string(&key)) return false;
      skipSpace();
      if (i_ >= s_.size() || s_[i_] != ':') return fail("expected ':'");
      ++i_;
      skipSpace();
      Value v;
      if (!value(&v, depth + 1)) return false;
      members.emplace_back(Value::String(std::move(key)), std::move(v));
      skipSpace();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        *out = Value::Object(std::move(members));
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::string error_;
};

}  // namespace

void Value::destroy(detail::Node* n) {
  switch (n->kind) {
    case Kind::String:
      delete static_cast<StrNode*>(n);
      break;
    case Kind::Array:
    case Kind::Set:
      delete static_cast<ListNode*>(n);
      break;
    case Kind::Object:
      delete static_cast<ObjNode*>(n);
      break;
    case Kind::Number:
      if (n->sub == 1) {
        delete static_cast<BigNode*>(n);
      } else {
        delete static_cast<DecNode*>(n);
      }
      break;
    default:
      break;
  }
}

Value Value::Null() {
  Value v;
  v.kind_ = Kind::Null;
  return v;
}
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.u_.b = b;
  return v;
}
Value Value::Int(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Number;
  v.u_.i = i;
  return v;
}

Value Value::NumberFromText(std::string_view text) {
  std::size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    neg = text[i] == '-';
    ++i;
  }
  std::string digits;
  long exp = 0;
  bool any = false, fractional = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    digits += text[i++];
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    fractional = true;
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      digits += text[i++];
      --exp;
      any = true;
    }
  }
  if (!any) return Value();
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    fractional = true;
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) eneg = text[i++] == '-';
    long e = 0;
    bool edig = false;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (e < 100000) e = e * 10 + (text[i] - '0');
      ++i;
      edig = true;
    }
    if (!edig) return Value();
    exp += eneg ? -e : e;
  }
  if (i != text.size()) return Value();
  if (!fractional && digits.size() < 19) {
    std::int64_t x = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), x);
    return Int(neg ? -x : x);
  }
  if (exp > 100000 || exp < -100000) return Value();
  mpz_class mant(digits, 10);
  if (neg) mant = -mant;
  mpq_class q;
  mpz_class p;
  if (exp >= 0) {
    mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(exp));
    q = mpq_class(mant * p);
  } else {
    mpz_ui_pow_ui(p.get_mpz_t(), 10, static_cast<unsigned long>(-exp));
    q = mpq_class(mant, p);
    q.canonicalize();
  }
  if (!fractional) return FromMpz(q.get_num());
  std::string t(text);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  return Value(new DecNode(std::move(q), std::move(t)));
}

Value Value::Double(double d) {
  if (std::isnan(d) || std::isinf(d)) return Value();
  if (d == std::floor(d) && std::fabs(d) < 9e15) return Int(static_cast<std::int64_t>(d));
  return NumberFromText(ShortestDouble(d));
}

Value Value::String(std::string s) { return Value(new StrNode(std::move(s))); }

namespace {
thread_local SortInterrupt* tInnermostSortInterrupt = nullptr;
}  // namespace

SortInterrupt::SortInterrupt(Predicate stop, void* arg)
    : stop_(stop), arg_(arg), outer_(tInnermostSortInterrupt) {
  tInnermostSortInterrupt = this;
}
SortInterrupt::~SortInterrupt() { tInnermostSortInterrupt = outer_; }
bool SortInterrupt::Installed() { return tInnermostSortInterrupt != nullptr; }
bool SortInterrupt::StopRequested() {
  SortInterrupt* g = tInnermostSortInterrupt;
  if (g == nullptr || !g->stop_(g->arg_)) return false;
  g->interrupted_ = true;
  return true;
}

Value Value::Array(ValueList items) { return Value(new ListNode(Kind::Array, std::move(items))); }
Value Value::Set(ValueList items) {
  if (items.size() <= kSortSlice || !SortInterrupt::Installed()) {
    std::sort(items.begin(), items.end());
  } else if (!InterruptibleStableSort(items, std::less<Value>())) {
    return Value();
  }
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return Value(new ListNode(Kind::Set, std::move(items)));
}
Value Value::Object(MemberList members) {
  auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
  bool sorted = true;
  for (std::size_t i = 1; i < members.size() && sorted; ++i)
    sorted = members[i - 1].first < members[i].first;
  if (!sorted) {
    if (members.size() <= 16) {
      // Insertion sort: stable, and no buffer to allocate for the small objects of inputs.
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t j = i; j > 0 && less(members[j], members[j - 1]); --j)
          std::swap(members[j], members[j - 1]);
      }
    } else if (!InterruptibleStableSort(members, less)) {
      return Value();
    }
    // Keep the last of equal keys.
    std::size_t out = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (out > 0 && members[out - 1].first == members[i].first) {
        members[out - 1].second = std::move(members[i].second);
      } else {
        if (out != i) members[out] = std::move(members[i]);
        ++out;
      }
    }
    members.resize(out);
  }
  return Value(new ObjNode(std::move(members)));
}
Value Value::EmptyObject() { return Object({}); }
Value Value::EmptySet() { return Set({}); }
Value Value::EmptyArray() { return Array({}); }

bool Value::IsInteger() const {
  if (kind_ != Kind::Number) return false;
  if (small_ || u_.n->sub == 1) return true;
  return static_cast<const DecNode*>(u_.n)->q.get_den() == 1;
}

bool Value::ToInt64(std::int64_t* out) const {
  if (kind_ != Kind::Number) return false;
  if (small_) {
    *out = u_.i;
    return true;
  }
  if (u_.n->sub == 1) return false;
  const auto* d = static_cast<const DecNode*>(u_.n);
  if (d->q.get_den() != 1 || !d->q.get_num().fits_slong_p()) return false;
  *out = d->q.get_num().get_si();
  return true;
}

double Value::AsDouble() const {
  if (kind_ != Kind::Number) return 0;
  if (small_) return static_cast<double>(u_.i);
  if (u_.n->sub == 1) return static_cast<const BigNode*>(u_.n)->z.get_d();
  const auto* d = static_cast<const DecNode*>(u_.n);
  double r = 0;
  const std::string& t = d->text;
  auto res = std::from_chars(t.data(), t.data() + t.size(), r);
  if (res.ec == std::errc()) return r;
  return d->q.get_d();
}

std::string Value::NumberText() const {
  if (small_) return std::to_string(u_.i);
  if (u_.n->sub == 1) return static_cast<const BigNode*>(u_.n)->z.get_str();
  return static_cast<const DecNode*>(u_.n)->text;
}

const std::string& Value::AsString() const {
  if (kind_ != Kind::String) return kEmptyString;
  return static_cast<const StrNode*>(u_.n)->s;
}
const ValueList& Value::Items() const {
  if (kind_ != Kind::Array && kind_ != Kind::Set) return kEmptyList;
  return static_cast<const ListNode*>(u_.n)->items;
}
const MemberList& Value::Members() const {
  if (kind_ != Kind::Object) return kEmptyMembers;
  return static_cast<const ObjNode*>(u_.n)->members;
}
std::size_t Value::Size() const {
  switch (kind_) {
    case Kind::String:
      return AsString().size();
    case Kind::Array:
    case Kind::Set:
      return Items().size();
    case Kind::Object:
      return Members().size();
    default:
      return 0;
  }
}

const Value* Value::Find(const Value& key) const {
  if (kind_ != Kind::Object) return nullptr;
  const MemberList& m = Members();
  auto it = std::lower_bound(m.begin(), m.end(), key, [](const Member& a, const Value& k) {
    return Compare(a.first, k) < 0;
  });
  if (it != m.end() && it->first == key) return &it->second;
  return nullptr;
}
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  const MemberList& m = Members();
  // String keys sort after null, booleans and numbers and before composites.
  auto it = std::lower_bound(m.begin(), m.end(), key, [](const Member& a, std::string_view k) {
    if (a.first.kind() != Kind::String) return a.first.kind() < Kind::String;
    return a.first.AsString() < k;
  });
  if (it != m.end() && it->first.IsString() && it->first.AsString() == key) return &it->second;
  return nullptr;
}
Value Value::Get(const Value& key) const {
  const Value* v = Find(key);
  return v ? *v : Value();
}
bool Value::Contains(const Value& member) const {
  if (kind_ != Kind::Set) return false;
  const ValueList& items = Items();
  return std::binary_search(items.begin(), items.end(), member);
}

int Compare(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return KindRank(a.kind_) < KindRank(b.kind_) ? -1 : 1;
  switch (a.kind_) {
    case Kind::Undefined:
    case Kind::Null:
      return 0;
    case Kind::Bool:
      return a.u_.b == b.u_.b ? 0 : (a.u_.b ? 1 : -1);
    case Kind::Number:
      return CompareNumbers(a, b);
    case Kind::String: {
      if (a.u_.n == b.u_.n) return 0;
      int c = a.AsString().compare(b.AsString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::Array:
    case Kind::Set: {
      if (a.u_.n == b.u_.n) return 0;
      const ValueList& x = a.Items();
      const ValueList& y = b.Items();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        int c = Compare(x[i], y[i]);
        if (c != 0) return c;
      }
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
    case Kind::Object: {
      if (a.u_.n == b.u_.n) return 0;
      const MemberList& x = a.Members();
      const MemberList& y = b.Members();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        int c = Compare(x[i].first, y[i].first);
        if (c != 0) return c;
        c = Compare(x[i].second, y[i].second);
        if (c != 0) return c;
      }
      return x.size() == y.size() ? 0 : (x.size() < y.size() ? -1 : 1);
    }
  }
  return 0;
}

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

void SetPinned(const Value& v, bool pinned) {
  const detail::Node* n = v.node();
  if (!n) return;
  const_cast<detail::Node*>(n)->pinned = pinned;
  if (v.IsArray() || v.IsSet()) {
    for (const Value& x : v.Items()) SetPinned(x, pinned);
  } else if (v.IsObject()) {
    for (const auto& [k, x] : v.Members()) {
      SetPinned(k, pinned);
      SetPinned(x, pinned);
    }
  }
}

namespace {
bool HasPinned(const Value& v) {
  const detail::Node* n = v.node();
  if (!n) return false;
  if (n->pinned) return true;
  if (v.IsArray() || v.IsSet()) {
    for (const Value& x : v.Items()) {
      if (HasPinned(x)) return true;
    }
  } else if (v.IsObject()) {
    for (const auto& [k, x] : v.Members()) {
      if (HasPinned(k) || HasPinned(x)) return true;
    }
  }
  return false;
}

}  // namespace

Value DeepCopy(const Value& v) {
  switch (v.kind()) {
    case Kind::String:
      return Value::String(v.AsString());
    case Kind::Number:
      return v.node() ? Value::NumberFromText(v.NumberText()) : v;
    // Copies keep the order of what they copy: members are not sorted again.
    case Kind::Array:
    case Kind::Set: {
      ValueList items;
      items.reserve(v.Items().size());
      for (const Value& x : v.Items()) items.push_back(DeepCopy(x));
      return Value(new ListNode(v.kind(), std::move(items)));
    }
    case Kind::Object: {
      MemberList m;
      m.reserve(v.Members().size());
      for (const auto& [k, x] : v.Members()) m.emplace_back(DeepCopy(k), DeepCopy(x));
      return Value(new ObjNode(std::move(m)));
    }
    default:
      return v;
  }
}

Value Detached(const Value& v) { return HasPinned(v) ? DeepCopy(v) : v; }

errors::Result<Value> ParseJson(std::string_view text) {
  JsonReader reader(text);
  Value v;
  if (!reader.Read(&v)) return {Value(), errors::New("json: " + reader.error())};
  return {std::move(v), nullptr};
}

Value NumAdd(const Value& a, const Value& b) {
  if (a.FitsInt64() && b.FitsInt64()) {
    std::int64_t r;
    if (!__builtin_add_overflow(a.AsInt64(), b.AsInt64(), &r)) return Value::Int(r);
  }
  return FromMpq(ToMpq(a) + ToMpq(b));
}
Value NumSub(const Value& a, const Value& b) {
  if (a.FitsInt64() && b.FitsInt64()) {
    std::int64_t r;
    if (!__builtin_sub_overflow(a.AsInt64(), b.AsInt64(), &r)) return Value::Int(r);
  }
  return FromMpq(ToMpq(a) - ToMpq(b));
}
Value NumMul(const Value& a, const Value& b) {
  if (a.FitsInt64() && b.FitsInt64()) {
    std::int64_t r;
    if (!__builtin_mul_overflow(a.AsInt64(), b.AsInt64(), &r)) return Value::Int(r);
  }
  return FromMpq(ToMpq(a) * ToMpq(b));
}
Value NumDiv(const Value& a, const Value& b) {
  mpq_class d = ToMpq(b);
  if (d == 0) return Value();
  if (a.FitsInt64() && b.FitsInt64() && a.AsInt64() % b.AsInt64() == 0 &&
      !(a.AsInt64() == INT64_MIN && b.AsInt64() == -1)) {
    return Value::Int(a.AsInt64() / b.AsInt64());
  }
  return FromMpq(ToMpq(a) / d);
}
Value NumRem(const Value& a, const Value& b) {
  if (!a.IsInteger() || !b.IsInteger()) return Value();
  if (a.FitsInt64() && b.FitsInt64()) {
    if (b.AsInt64() == 0) return Value();
    if (b.AsInt64() == -1) return Value::Int(0);
    return Value::Int(a.AsInt64() % b.AsInt64());
  }
  mpz_class x = ToMpq(a).get_num(), y = ToMpq(b).get_num();
  if (y == 0) return Value();
  mpz_class r;
  mpz_tdiv_r(r.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
  return FromMpz(r);
}
Value NumNeg(const Value& a) { return NumSub(Value::Int(0), a); }
Value NumAbs(const Value& a) {
  if (a.FitsInt64() && a.AsInt64() >= 0) return a;
  mpq_class q = ToMpq(a);
  if (q >= 0) return a;
  return FromMpq(-q);
}
Value NumFloor(const Value& a) {
  if (a.IsInteger()) return FromMpq(ToMpq(a));
  mpq_class q = ToMpq(a);
  mpz_class r;
  mpz_fdiv_q(r.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
  return FromMpz(r);
}
Value NumCeil(const Value& a) {
  if (a.IsInteger()) return FromMpq(ToMpq(a));
  mpq_class q = ToMpq(a);
  mpz_class r;
  mpz_cdiv_q(r.get_mpz_t(), q.get_num_mpz_t(), q.get_den_mpz_t());
  return FromMpz(r);
}
Value NumRound(const Value& a) {
  if (a.IsInteger()) return FromMpq(ToMpq(a));
  mpq_class q = ToMpq(a);
  mpq_class h(1, 2);
  mpq_class t = q >= 0 ? mpq_class(q + h) : mpq_class(q - h);
  mpz_class r;
  mpz_tdiv_q(r.get_mpz_t(), t.get_num_mpz_t(), t.get_den_mpz_t());
  return FromMpz(r);
}

namespace {
// Decodes one code point at s[i]; invalid sequences decode as U+FFFD, one byte each.
char32_t DecodeAt(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len;
  char32_t cp;
  if ((c >> 5) == 6) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c >> 4) == 14) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c >> 3) == 30) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int j = 1; j < len; ++j) {
    auto cc = static_cast<unsigned char>(s[i + static_cast<std::size_t>(j)]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<std::size_t>(len);
  return cp;
}
}  // namespace

std::size_t Utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    DecodeAt(s, i);
    ++n;
  }
  return n;
}

std::vector<char32_t> Utf8Decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(DecodeAt(s, i));
  return out;
}

void Utf8Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Utf8Encode(std::span<const char32_t> cps) {
  std::string out;
  for (char32_t c : cps) Utf8Append(out, c);
  return out;
}

}  // namespace tester::rego
