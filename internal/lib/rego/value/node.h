// The nodes behind Value handles, and the exact arithmetic the number code shares.
//
// Internal to the value files: a Value that is not small points at one of these nodes,
// told apart by Node::kind and, for numbers, Node::sub (1 a big integer, 2 a decimal).
#pragma once

#include <gmpxx.h>

#include <string>

#include "internal/lib/rego/value.h"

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

// A number from an exact integer or rational: an int64 when it fits, a decimal with the
// shortest text that reads back the same when the rational does not terminate.
Value FromMpz(const mpz_class& z);
Value FromMpq(mpq_class q);
// The exact value of a number.
mpq_class ToMpq(const Value& v);
// The shortest text that reads back as d, plain rather than with an exponent for moderate
// magnitudes.
std::string ShortestDouble(double d);

// Numbers by value: -1, 0 or 1.
int CompareBigNumbers(const Value& a, const Value& b);
inline int CompareNumbers(const Value& a, const Value& b) {
  if (a.FitsInt64() && b.FitsInt64()) {
    return a.AsInt64() < b.AsInt64() ? -1 : (a.AsInt64() > b.AsInt64() ? 1 : 0);
  }
  return CompareBigNumbers(a, b);
}

}  // namespace tester::rego
