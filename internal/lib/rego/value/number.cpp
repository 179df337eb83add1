// Numbers: exact integers of any size and decimals that keep their text, and arithmetic on
// them that stays exact.
#include <gmpxx.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/lib/rego/value.h"
#include "internal/lib/rego/value/node.h"

namespace tester::rego {

using detail::BigNode;
using detail::DecNode;

namespace {

// Exact decimal text of q when its expansion terminates within a sane length.
bool TerminatingText(const mpq_class& q, std::string* out) {
  // q must be in lowest terms: its decimal expansion then ends only if the denominator is made of
  // twos and fives. The larger count is the number of decimals needed, so 3/8 has three twos and
  // needs 3.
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
  // The division leaves no remainder, since 10^digits is a multiple of the denominator: 3/8 gives
  // 3 * 1000 / 8 = 375.
  mpz_class scaled = q.get_num() * scale / q.get_den();
  bool neg = scaled < 0;
  if (neg) scaled = -scaled;
  std::string s = scaled.get_str();
  // Pads so that at least one digit stands before the point: 1/40 scales to "25" with 3 decimals,
  // becomes "0025" and then "0.025". The sign was taken off earlier so that zeros cannot land
  // before it.
  if (static_cast<int>(s.size()) <= digits)
    s.insert(0, static_cast<std::size_t>(digits) + 1 - s.size(), '0');
  std::string intPart = s.substr(0, s.size() - static_cast<std::size_t>(digits));
  std::string frac = s.substr(s.size() - static_cast<std::size_t>(digits));
  *out = (neg ? "-" : "") + intPart + "." + frac;
  return true;
}

}  // namespace

// Integers that fit are always returned inline, so a BigNode made here is outside the int64 range;
// ToInt64 relies on that.
Value FromMpz(const mpz_class& z) {
  if (z.fits_slong_p()) return Value::Int(z.get_si());
  return Value(new BigNode(z));
}

// v must be a number, as the kind is not checked.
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
    // For example, 1e20 is first written as "1e+20" and rewritten here as 1 with twenty zeros,
    // while 1e-7 keeps its exponent.
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    s.assign(buf, res.ptr);
  }
  return s;
}

Value FromMpq(mpq_class q) {
  // Lowest terms come first because both the whole-number test and TerminatingText depend on them:
  // 4/2 must be seen as 2.
  q.canonicalize();
  if (q.get_den() == 1) return FromMpz(q.get_num());
  std::string text;
  if (!TerminatingText(q, &text)) {
    double d = q.get_d();
    text = ShortestDouble(d);
    // The value is read back from the rounded text so that the two agree: 1/3 becomes exactly
    // 0.3333333333333333 and is no longer a third.
    Value parsed = Value::NumberFromText(text);
    if (parsed.defined()) return parsed;
  }
  return Value(new DecNode(std::move(q), std::move(text)));
}

int CompareBigNumbers(const Value& a, const Value& b) {
  int c = cmp(ToMpq(a), ToMpq(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Collects the digits as one integer and tracks the point in exp: "-1.50" gives digits 150 and exp
// -2, so the value is -3/2 while the text stays "-1.50".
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
      // Further digits are skipped once e reaches 100000, so a long exponent cannot overflow.
      if (e < 100000) e = e * 10 + (text[i] - '0');
      ++i;
      edig = true;
    }
    if (!edig) return Value();
    exp += eneg ? -e : e;
  }
  if (i != text.size()) return Value();
  // Up to 18 digits always fit in int64. Longer integers go through mpz, and FromMpz brings them
  // back inline if they fit.
  if (!fractional && digits.size() < 19) {
    std::int64_t x = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), x);
    return Int(neg ? -x : x);
  }
  // Bounds the power of ten built below; exp also counts the decimals.
  if (exp > 100000 || exp < -100000) return Value();
  // Base 10 is explicit because the default would read a leading zero as octal.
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
  // Text with a point or exponent stays a decimal even when whole: "1.0" keeps its text, equals 1
  // and passes IsInteger, but FitsInt64 is false.
  std::string t(text);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  return Value(new DecNode(std::move(q), std::move(t)));
}

Value Value::Double(double d) {
  if (std::isnan(d) || std::isinf(d)) return Value();
  // Below 9e15, which is under 2^53, whole doubles convert without loss.
  if (d == std::floor(d) && std::fabs(d) < 9e15) return Int(static_cast<std::int64_t>(d));
  return NumberFromText(ShortestDouble(d));
}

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
  // A big integer is one that did not fit. A decimal may still qualify: 2.0 gives 2, but 2.5
  // fails.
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
  // Parsing the text rounds to the nearest double, whereas GMP's get_d truncates, so that is only
  // the fallback when the text is out of a double's range.
  auto res = std::from_chars(t.data(), t.data() + t.size(), r);
  if (res.ec == std::errc()) return r;
  return d->q.get_d();
}

std::string Value::NumberText() const {
  if (small_) return std::to_string(u_.i);
  if (u_.n->sub == 1) return static_cast<const BigNode*>(u_.n)->z.get_str();
  return static_cast<const DecNode*>(u_.n)->text;
}

Value NumAdd(const Value& a, const Value& b) {
  if (a.FitsInt64() && b.FitsInt64()) {
    std::int64_t r;
    // On overflow the sum is redone exactly, so INT64_MAX + 1 becomes a big integer instead of
    // wrapping.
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
  // Must come before the remainder test, which divides by b.
  if (d == 0) return Value();
  if (a.FitsInt64() && b.FitsInt64() && a.AsInt64() % b.AsInt64() == 0 &&
      !(a.AsInt64() == INT64_MIN && b.AsInt64() == -1)) {
    return Value::Int(a.AsInt64() / b.AsInt64());
  }
  // A quotient that is not whole goes through the exact fraction: 7 / 2 becomes 3.5.
  return FromMpq(ToMpq(a) / d);
}
Value NumRem(const Value& a, const Value& b) {
  if (!a.IsInteger() || !b.IsInteger()) return Value();
  if (a.FitsInt64() && b.FitsInt64()) {
    if (b.AsInt64() == 0) return Value();
    // INT64_MIN % -1 overflows in C++, and the remainder by -1 is 0 anyway.
    if (b.AsInt64() == -1) return Value::Int(0);
    return Value::Int(a.AsInt64() % b.AsInt64());
  }
  mpz_class x = ToMpq(a).get_num(), y = ToMpq(b).get_num();
  if (y == 0) return Value();
  mpz_class r;
  // Truncates like the built-in %, so the sign follows the dividend on both paths: -7 and 3 give
  // -1.
  mpz_tdiv_r(r.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
  return FromMpz(r);
}
// Subtracting from zero reuses the overflow check, so negating INT64_MIN gives a big integer.
Value NumNeg(const Value& a) { return NumSub(Value::Int(0), a); }
Value NumAbs(const Value& a) {
  if (a.FitsInt64() && a.AsInt64() >= 0) return a;
  mpq_class q = ToMpq(a);
  // A value that is not negative is returned as it is, keeping its text, so 1.50 stays "1.50";
  // -1.50 is rebuilt and becomes "1.5".
  if (q >= 0) return a;
  return FromMpq(-q);
}
Value NumFloor(const Value& a) {
  // Going through FromMpq turns a whole decimal such as 2.0 into the plain integer 2.
  if (a.IsInteger()) return FromMpq(ToMpq(a));
  mpq_class q = ToMpq(a);
  mpz_class r;
  // Rounds towards minus infinity, so -1.5 gives -2; NumCeil's division rounds the other way and
  // gives -1.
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
  // Moving half a unit away from zero and then truncating sends ties outwards: 2.5 becomes 3, -2.5
  // becomes -3, and 2.4 becomes 2.9 and then 2.
  mpq_class t = q >= 0 ? mpq_class(q + h) : mpq_class(q - h);
  mpz_class r;
  mpz_tdiv_q(r.get_mpz_t(), t.get_num_mpz_t(), t.get_den_mpz_t());
  return FromMpz(r);
}

}  // namespace tester::rego
