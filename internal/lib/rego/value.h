// Rego values: null, booleans, numbers, strings, arrays, sets and objects.
//
// A Value is a small handle (16 bytes) to an immutable value. Scalars that fit (null,
// booleans, 64-bit integers) live inline; everything else is a reference-counted node that
// is shared, never copied, when the handle is copied. Numbers are exact: integers of any
// size, and decimals that keep the text they were written with. Sets and objects keep
// their members sorted by the language's total order, so equality, ordering and lookup are
// cheap.
//
// Thread-safe: values never change after construction; handles may be copied and read from
// any number of threads.
//
// The code behind it lives in value/: value.cpp (handles, access, order, pinning),
// number.cpp (exact numbers and arithmetic), format.cpp (JSON and Rego text),
// json_reader.cpp (JSON text to values).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "internal/lib/text/utf8.h"

namespace tester::rego {

// The kinds in the order the language sorts values of different kinds.
enum class Kind : std::uint8_t { Undefined, Null, Bool, Number, String, Array, Object, Set };

class Value;
using ValueList = std::vector<Value>;
using Member = std::pair<Value, Value>;
using MemberList = std::vector<Member>;

namespace detail {
struct Node {
  mutable std::atomic<std::int32_t> refs{1};
  Kind kind;
  std::uint8_t sub = 0;  // numbers: 1 big integer, 2 decimal
  // Pinned nodes belong to a prepared query: copies made while it lives do not touch the
  // count, so that threads sharing its constants do not contend on one cache line.
  bool pinned = false;
  explicit Node(Kind k) : kind(k) {}
};
}  // namespace detail

class Value {
 public:
  // The undefined value: absence of a value (not a JSON value).
  Value() = default;
  Value(const Value& o) : kind_(o.kind_), small_(o.small_), u_(o.u_) { retain(); }
  Value(Value&& o) noexcept : kind_(o.kind_), small_(o.small_), u_(o.u_) {
    o.kind_ = Kind::Undefined;
    o.small_ = true;
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      o.retain();
      release();
      kind_ = o.kind_;
      small_ = o.small_;
      u_ = o.u_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      release();
      kind_ = o.kind_;
      small_ = o.small_;
      u_ = o.u_;
      o.kind_ = Kind::Undefined;
      o.small_ = true;
    }
    return *this;
  }
  ~Value() { release(); }

  static Value Null();
  static Value Bool(bool b);
  static Value Int(std::int64_t i);
  // A number from its JSON/Rego text ("12", "-1.50", "1e400"); undefined when malformed.
  static Value NumberFromText(std::string_view text);
  static Value Double(double d);
  static Value String(std::string s);
  static Value Array(ValueList items);
  // Sorts and removes duplicates. Undefined when a SortInterrupt stopped the sort.
  static Value Set(ValueList items);
  // Sorts by key; for duplicate keys the last wins. Undefined when a SortInterrupt stopped
  // the sort.
  static Value Object(MemberList members);
  static Value EmptyObject();
  static Value EmptySet();
  static Value EmptyArray();

  Kind kind() const { return kind_; }
  bool defined() const { return kind_ != Kind::Undefined; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsNumber() const { return kind_ == Kind::Number; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsArray() const { return kind_ == Kind::Array; }
  bool IsSet() const { return kind_ == Kind::Set; }
  bool IsObject() const { return kind_ == Kind::Object; }
  bool IsFalse() const { return kind_ == Kind::Bool && !u_.b; }
  bool IsTrue() const { return kind_ == Kind::Bool && u_.b; }

  bool AsBool() const { return u_.b; }
  // Numbers: whether the value is an integer (of any size), and the int64 when it fits.
  bool IsInteger() const;
  bool FitsInt64() const { return kind_ == Kind::Number && small_; }
  std::int64_t AsInt64() const { return u_.i; }
  // The integer value when it is integral and fits in int64.
  bool ToInt64(std::int64_t* out) const;
  double AsDouble() const;
  // The number's canonical text.
  std::string NumberText() const;

  const std::string& AsString() const;
  // Array elements, set members (sorted).
  const ValueList& Items() const;
  // Object members, sorted by key.
  const MemberList& Members() const;
  std::size_t Size() const;  // elements, members, or bytes of a string

  // Object lookup; undefined when absent or not an object.
  Value Get(const Value& key) const;
  const Value* Find(const Value& key) const;
  const Value* Find(std::string_view key) const;
  bool Contains(const Value& member) const;  // sets

  // Total order across kinds; numbers by value.
  friend int Compare(const Value& a, const Value& b);
  friend bool operator==(const Value& a, const Value& b) { return Compare(a, b) == 0; }
  friend bool operator<(const Value& a, const Value& b) { return Compare(a, b) < 0; }

  // JSON text; sets become arrays. Compact form with sorted keys.
  std::string ToJson() const;
  // Rego text (sets as {..}, set() for the empty set), as used by sprintf and messages.
  std::string ToString() const;

  // Internal access for the numeric code.
  const detail::Node* node() const { return small_ ? nullptr : u_.n; }
  explicit Value(detail::Node* n) : kind_(n->kind), small_(false) { u_.n = n; }

 private:
  void retain() const {
    if (!small_ && !u_.n->pinned) u_.n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() {
    if (!small_ && !u_.n->pinned && u_.n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      destroy(u_.n);
  }
  static void destroy(detail::Node* n);

  Kind kind_ = Kind::Undefined;
  bool small_ = true;
  union U {
    bool b;
    std::int64_t i;
    detail::Node* n;
  } u_{};
};

// Lets an evaluation stop the sorts of large collections that it makes on its thread: a
// set or object of millions of members takes a long time to sort, and the evaluation's
// call may end meanwhile. While a guard is installed, a sort of more than kSortSlice
// elements sorts slices of that many and merges them, asking the guard's predicate before
// each slice and after every kSortSlice elements merged; once it says stop, the sort gives
// up (Value::Set and Value::Object return the undefined value) and the guard records that
// it was interrupted. Without a guard, and for smaller collections, sorts run as before.
//
// A guard belongs to the thread that makes it and must be destroyed in the reverse order
// of construction (as locals are); guards nest, and the innermost one is asked.
class SortInterrupt {
 public:
  // True means stop. Called on the sorting thread every few milliseconds of sorting.
  using Predicate = bool (*)(void* arg);

  SortInterrupt(Predicate stop, void* arg);
  ~SortInterrupt();
  SortInterrupt(const SortInterrupt&) = delete;
  SortInterrupt& operator=(const SortInterrupt&) = delete;

  // Whether a sort gave up because this guard said stop.
  bool interrupted() const { return interrupted_; }

  // For the sorts: whether this thread has a guard, and whether its innermost one says
  // stop now.
  static bool Installed();
  static bool StopRequested();

 private:
  Predicate stop_;
  void* arg_;
  SortInterrupt* outer_;
  bool interrupted_ = false;
};

inline constexpr std::size_t kSortSlice = std::size_t{1} << 14;

// Sorts items stably by less, as std::stable_sort does, in slices and merges that a
// SortInterrupt can stop (see there). False when it stopped: items then hold only part of
// their elements, in no order, and are fit only to be dropped.
template <class T, class Less>
[[nodiscard]] bool InterruptibleStableSort(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  if (n <= kSortSlice || !SortInterrupt::Installed()) {
    std::stable_sort(items.begin(), items.end(), less);
    return true;
  }
  for (std::size_t lo = 0; lo < n; lo += kSortSlice) {
    if (SortInterrupt::StopRequested()) return false;
    std::stable_sort(items.begin() + static_cast<std::ptrdiff_t>(lo),
                     items.begin() + static_cast<std::ptrdiff_t>(std::min(n, lo + kSortSlice)),
                     less);
  }
  // Bottom-up: each pass merges neighbouring runs from one buffer into the other; on equal
  // elements the left run's go first, which keeps the sort stable.
  std::vector<T> other(n);
  T* from = items.data();
  T* to = other.data();
  std::size_t sinceAsked = 0;
  for (std::size_t width = kSortSlice; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width), hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, o = lo;
      while (i < mid && j < hi) {
        to[o++] = less(from[j], from[i]) ? std::move(from[j++]) : std::move(from[i++]);
        if (++sinceAsked == kSortSlice) {
          sinceAsked = 0;
          if (SortInterrupt::StopRequested()) return false;
        }
      }
      std::move(from + j, from + hi, std::move(from + i, from + mid, to + o));
    }
    std::swap(from, to);
  }
  if (from != items.data()) items.swap(other);
  return true;
}

// Pins (or unpins) v and everything inside it; see detail::Node::pinned. The owner of a
// pinned value must unpin it before it lets go of it, once no copies are left.
void SetPinned(const Value& v, bool pinned);
// A copy of v that shares no node with it.
Value DeepCopy(const Value& v);
// v itself when nothing inside it is pinned, otherwise a copy that shares no pinned node:
// for values that leave an evaluation.
Value Detached(const Value& v);

// JSON text to a value; numbers keep their exact value.
errors::Result<Value> ParseJson(std::string_view text);

// Number operations; undefined result on division by zero and the like.
Value NumAdd(const Value& a, const Value& b);
Value NumSub(const Value& a, const Value& b);
Value NumMul(const Value& a, const Value& b);
Value NumDiv(const Value& a, const Value& b);  // undefined when b is 0
Value NumRem(const Value& a, const Value& b);  // integers only; undefined otherwise
Value NumNeg(const Value& a);
Value NumAbs(const Value& a);
Value NumRound(const Value& a);  // half away from zero
Value NumCeil(const Value& a);
Value NumFloor(const Value& a);

// UTF-8 of strings (see internal/lib/text/utf8.h): code points counted and decoded with
// invalid bytes as U+FFFD one each, and encoded.
using text::Utf8Append;
using text::Utf8Decode;
using text::Utf8Encode;
using text::Utf8Length;

}  // namespace tester::rego
