// JSON text to values, numbers kept exact.
#include <string>

#include "internal/lib/rego/value.h"

namespace tester::rego {

namespace {

// A JSON reader that keeps numbers exact: each number is read from its own text.
class JsonReader {
 public:
  // Only a view is kept, so the text must outlive the reader.
  explicit JsonReader(std::string_view text) : s_(text) {}

  // Accepts exactly one value with optional white space around it: "1 2" fails at the 2. On
  // failure *out may already have been written and should be ignored.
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

  // Keeps the first error only, with the position reached at that moment. It returns false so that
  // callers can report and leave in one statement.
  bool fail(const std::string& msg) {
    if (error_.empty()) error_ = msg + " at byte " + std::to_string(i_);
    return false;
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" simply compares unequal. What
    // follows the word is left to the caller: "truex" matches here and then fails on the x.
    if (s_.substr(i_, word.size()) != word) return fail("invalid literal");
    i_ += word.size();
    return true;
  }
  bool value(Value* out, int depth) {
    // The outermost value has depth 0, so a value at depth 512 is read and one at 513 is refused.
    // This bounds the recursion through array and object.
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
        // Any other character is tried as a number, so a stray one ends as "invalid value".
        return number(out);
    }
  }
  // Checks the JSON grammar itself before converting, because NumberFromText also takes forms that
  // JSON forbids, such as "+1", "01", ".5" and "1.".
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
    // Looks back at the first digit: "0" and "0.5" pass, "01" and "-01" do not.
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
    // Well-formed text can still be refused for its size: an exponent beyond 100000 gives
    // undefined.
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
      // Copies plain stretches in one go. The cast keeps UTF-8 bytes of 0x80 and above from
      // comparing as negative where char is signed, which would reject them as control characters.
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
            // A low surrogate with no high one before it is replaced, not treated as an error.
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
        // After a comma another value is required, so "[1,]" fails when value meets the bracket.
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
      // Duplicate keys are collected as they come; Value::Object keeps the last, so {"a":1,"a":2}
      // becomes {"a":2}.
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

// On failure the value is undefined and the error carries the byte position. Empty text is such a
// failure, not an undefined result.
errors::Result<Value> ParseJson(std::string_view text) {
  JsonReader reader(text);
  Value v;
  if (!reader.Read(&v)) return {Value(), errors::New("json: " + reader.error())};
  return {std::move(v), nullptr};
}

}  // namespace tester::rego
