/*
 * Implements the core Rego builtins (comparison, arithmetic, membership, aggregates, types,
 * objects, arrays and sets) and the lookup that finds a builtin by name. RegisterCore appends
 * entries to a list; FindBuiltin builds one table from that and the other Register functions on
 * first use, then answers from it. A builtin reads its operands from Args, writes its result to
 * *out and returns a null error, or returns an error that names the function and usually the
 * operand. The Want helpers and OperandError give those messages one shape. State that outlasts
 * one builtin call, such as the time reading, lives in the BuiltinContext.
 */
#include "internal/lib/rego/builtins.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <unordered_map>

#include "internal/lib/rego/builtins_internal.h"

namespace tester::rego {

// The names are the ones used in error messages and by type_name, so Bool reads "boolean". The
// views point at string literals and never dangle. The switch has no default, which lets a
// compiler warn when a new Kind is not handled here.
std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
    case Kind::Set:
      return "set";
    case Kind::Undefined:
      break;
  }
  return "undefined";
}

// pos counts from 1, as the reader of the message does. For example, a string as the second
// operand of plus gives "operand 2 must be number but got string".
errors::Err OperandError(std::string_view fn, int pos, std::string_view want, const Value& got) {
  return bi::TypeErr(fn, "operand " + std::to_string(pos) + " must be " + std::string(want) +
                             " but got " + std::string(TypeName(got)));
}

namespace bi {

// Returns null when operand i has kind k. Otherwise it builds a sample value of kind k only so
// that TypeName can supply the wanted name, which keeps the names in one place. i counts from 0
// and must be below the number of operands, as a[i] is read without a check.
errors::Err Want(std::string_view fn, Args a, std::size_t i, Kind k) {
  if (a[i].kind() == k) return nullptr;
  Value proto;
  switch (k) {
    case Kind::Null:
      proto = Value::Null();
      break;
    case Kind::Bool:
      proto = Value::Bool(false);
      break;
    case Kind::Number:
      proto = Value::Int(0);
      break;
    case Kind::String:
      proto = Value::String("");
      break;
    case Kind::Array:
      proto = Value::EmptyArray();
      break;
    case Kind::Object:
      proto = Value::EmptyObject();
      break;
    case Kind::Set:
      proto = Value::EmptySet();
      break;
    case Kind::Undefined:
      break;
  }
  return OperandError(fn, static_cast<int>(i) + 1, TypeName(proto), a[i]);
}
errors::Err WantNumber(std::string_view fn, Args a, std::size_t i) {
  return Want(fn, a, i, Kind::Number);
}
errors::Err WantString(std::string_view fn, Args a, std::size_t i) {
  return Want(fn, a, i, Kind::String);
}
// The kind is tested first, so a string is reported as "must be number" and only a number with a
// fractional value gets the integer message.
errors::Err WantInteger(std::string_view fn, Args a, std::size_t i) {
  if (auto e = WantNumber(fn, a, i)) return e;
  if (!a[i].IsInteger()) {
    return TypeErr(fn, "operand " + std::to_string(i + 1) +
                           " must be integer number but got floating-point number");
  }
  return nullptr;
}

namespace {

// Returns from the enclosing function as soon as expr gives an error, so it fits only functions
// that return errors::Err. The do/while makes it a single statement, usable as the body of an if
// or a for without braces. It is undefined again at the end of the namespace.
#define CHECK(expr)                  \
  do {                               \
    if (auto e_ = (expr)) return e_; \
  } while (0)

// The left operand is checked first, so when both are wrong the message is about operand 1.
errors::Err ArithOperands(std::string_view fn, Args a) {
  CHECK(WantNumber(fn, a, 0));
  CHECK(WantNumber(fn, a, 1));
  return nullptr;
}

// Builds the error without testing anything; callers have already found the kind to be wrong. It
// exists for operands that accept several kinds, which Want cannot express.
errors::Err Collection(std::string_view fn, Args a, std::size_t i, std::string_view kinds) {
  return OperandError(fn, static_cast<int>(i) + 1, kinds, a[i]);
}

// The standard set algorithms used here and in the two functions below need both inputs sorted by
// <. They therefore rely on Items() of a set being in that order, and must not be given arrays.
Value SetUnion(const Value& a, const Value& b) {
  ValueList out;
  std::set_union(a.Items().begin(), a.Items().end(), b.Items().begin(), b.Items().end(),
                 std::back_inserter(out));
  return Value::Set(std::move(out));
}
Value SetIntersect(const Value& a, const Value& b) {
  ValueList out;
  std::set_intersection(a.Items().begin(), a.Items().end(), b.Items().begin(), b.Items().end(),
                        std::back_inserter(out));
  return Value::Set(std::move(out));
}
// The order of operands matters: {1,2,3} minus {2,4} gives {1,3}, and the 4 has no effect.
Value SetDiff(const Value& a, const Value& b) {
  ValueList out;
  std::set_difference(a.Items().begin(), a.Items().end(), b.Items().begin(), b.Items().end(),
                      std::back_inserter(out));
  return Value::Set(std::move(out));
}

// Deep merge of objects, b's members winning (object.union).
Value MergeObjects(const Value& a, const Value& b) {
  // Works on a copy, so a keeps its members. Merging {"x":{"p":1,"q":2}} with {"x":{"q":3}}
  // recurses into x and gives {"x":{"p":1,"q":3}}. If either side of a shared key is not an
  // object, b's value replaces a's whole value; arrays and sets are not merged. The scan of out
  // for each member of b makes the cost grow with the product of the two sizes.
  MemberList out = a.Members();
  for (const auto& [k, v] : b.Members()) {
    bool found = false;
    for (auto& m : out) {
      if (m.first == k) {
        found = true;
        m.second = (m.second.IsObject() && v.IsObject()) ? MergeObjects(m.second, v) : v;
      }
    }
    if (!found) out.emplace_back(k, v);
  }
  return Value::Object(std::move(out));
}

// Keys from an array, set or object argument.
bool KeysOf(const Value& v, ValueList* out) {
  // *out should be empty on entry: the array and set case overwrites it, while the object case
  // appends. Array elements may repeat, which the callers settle by building a set from them.
  // Other kinds return false and leave *out alone, so that the caller can word the error.
  switch (v.kind()) {
    case Kind::Array:
    case Kind::Set:
      *out = v.Items();
      return true;
    case Kind::Object:
      for (const auto& [k, x] : v.Members()) out->push_back(k);
      return true;
    default:
      return false;
  }
}

// The meaning depends on the pair of kinds. Objects compare by key and recurse, sets by
// membership, two arrays by a contiguous run, and an array against a set by presence in any order.
// Other pairs give false.
bool IsSubset(const Value& sup, const Value& sub) {
  if (sup.IsObject() && sub.IsObject()) {
    for (const auto& [k, v] : sub.Members()) {
      const Value* s = sup.Find(k);
      if (!s) return false;
      // Nested values recurse only when both have the same container kind. A nested array against
      // a nested set falls through to equality, although that pair is accepted at the top level.
      if (s->IsObject() && v.IsObject()) {
        if (!IsSubset(*s, v)) return false;
      } else if ((s->IsSet() && v.IsSet()) || (s->IsArray() && v.IsArray())) {
        if (!IsSubset(*s, v)) return false;
      } else if (!(*s == v)) {
        return false;
      }
    }
    return true;
  }
  if (sup.IsSet() && sub.IsSet()) {
    // std::includes also needs both ranges sorted by <, which holds only because both operands are
    // sets here.
    return std::includes(sup.Items().begin(), sup.Items().end(), sub.Items().begin(),
                         sub.Items().end());
  }
  if (sup.IsArray() && sub.IsArray()) {
    const ValueList& a = sup.Items();
    const ValueList& b = sub.Items();
    if (b.empty()) return true;
    // Looks for b as an unbroken run: [2,3] is found in [1,2,3], but [1,3] is not. Adding on the
    // left of the comparison avoids the unsigned wrap-around that a.size() - b.size() would give
    // when b is longer.
    for (std::size_t i = 0; i + b.size() <= a.size(); ++i) {
      if (std::equal(b.begin(), b.end(), a.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    }
    return false;
  }
  if (sup.IsArray() && sub.IsSet()) {
    for (const Value& v : sub.Items()) {
      if (std::find(sup.Items().begin(), sup.Items().end(), v) == sup.Items().end()) return false;
    }
    return true;
  }
  return false;
}

// Appends [path, value] for v itself, then descends, so a parent comes before its children. For
// {"a":[5]} the pairs are [[],{"a":[5]}], [["a"],[5]] and [["a",0],5]. path is one shared list: a
// step is pushed before the recursion and popped after it, so it is unchanged on return. Recursion
// is as deep as the value is nested.
void WalkValue(const Value& v, ValueList& path, ValueList& out) {
  out.push_back(Value::Array({Value::Array(path), v}));
  switch (v.kind()) {
    case Kind::Array:
      for (std::size_t i = 0; i < v.Items().size(); ++i) {
        path.push_back(Value::Int(static_cast<std::int64_t>(i)));
        WalkValue(v.Items()[i], path, out);
        path.pop_back();
      }
      break;
    case Kind::Set:
      // Set members have no index, so a member serves as its own path step.
      for (const Value& m : v.Items()) {
        path.push_back(m);
        WalkValue(m, path, out);
        path.pop_back();
      }
      break;
    case Kind::Object:
      for (const auto& [k, m] : v.Members()) {
        path.push_back(k);
        WalkValue(m, path, out);
        path.pop_back();
      }
      break;
    default:
      break;
  }
}

}  // namespace

// Builtins read their operands by position without testing how many there are, so the caller has
// to pass as many as the registered arity; print alone loops over a.size(). On an error return the
// caller should not use *out.
void RegisterCore(std::vector<Builtin>& b) {
  auto add = [&](const char* name, std::size_t arity, BuiltinFn fn) {
    b.push_back(Builtin{name, arity, fn});
  };

  // Comparison.
  add("equal", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(a[0] == a[1]);
    return nullptr;
  });
  add("neq", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(!(a[0] == a[1]));
    return nullptr;
  });
  add("lt", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(Compare(a[0], a[1]) < 0);
    return nullptr;
  });
  add("lte", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(Compare(a[0], a[1]) <= 0);
    return nullptr;
  });
  add("gt", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(Compare(a[0], a[1]) > 0);
    return nullptr;
  });
  add("gte", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(Compare(a[0], a[1]) >= 0);
    return nullptr;
  });

  // Arithmetic and sets.
  add("plus", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(ArithOperands("plus", a));
    *out = NumAdd(a[0], a[1]);
    return nullptr;
  });
  // Serves both numeric subtraction and set difference, so the first operand decides what the
  // second must be. {1} minus 2 complains that operand 2 must be a set, 1 minus {2} that it must
  // be a number, and "a" minus 1 blames operand 1.
  add("minus", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    if (a[0].IsSet() && a[1].IsSet()) {
      *out = SetDiff(a[0], a[1]);
      return nullptr;
    }
    if (a[0].IsSet() || a[0].IsNumber()) {
      if (!a[1].IsNumber() && a[0].IsNumber()) return OperandError("minus", 2, "number", a[1]);
      if (a[0].IsSet()) return OperandError("minus", 2, "set", a[1]);
      *out = NumSub(a[0], a[1]);
      return nullptr;
    }
    return OperandError("minus", 1, "one of {number, set}", a[0]);
  });
  add("mul", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(ArithOperands("mul", a));
    *out = NumMul(a[0], a[1]);
    return nullptr;
  });
  add("div", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(ArithOperands("div", a));
    *out = NumDiv(a[0], a[1]);
    // A zero divisor shows up as an undefined result from NumDiv, so the test comes after the
    // call; without it, the builtin would report success with no value.
    if (!out->defined()) return BuiltinErr("div", "divide by zero");
    return nullptr;
  });
  add("rem", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(ArithOperands("rem", a));
    // Both operands must be whole numbers before NumRem is called. This leaves an undefined result
    // to mean a zero divisor, as the message below assumes.
    if (!a[0].IsInteger() || !a[1].IsInteger())
      return BuiltinErr("rem", "modulo on floating-point number");
    *out = NumRem(a[0], a[1]);
    if (!out->defined()) return BuiltinErr("rem", "modulo by zero");
    return nullptr;
  });
  add("and", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("and", a, 0, Kind::Set));
    CHECK(Want("and", a, 1, Kind::Set));
    *out = SetIntersect(a[0], a[1]);
    return nullptr;
  });
  add("or", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("or", a, 0, Kind::Set));
    CHECK(Want("or", a, 1, Kind::Set));
    *out = SetUnion(a[0], a[1]);
    return nullptr;
  });
  add("abs", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantNumber("abs", a, 0));
    *out = NumAbs(a[0]);
    return nullptr;
  });
  add("round", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantNumber("round", a, 0));
    *out = NumRound(a[0]);
    return nullptr;
  });
  add("ceil", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantNumber("ceil", a, 0));
    *out = NumCeil(a[0]);
    return nullptr;
  });
  add("floor", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(WantNumber("floor", a, 0));
    *out = NumFloor(a[0]);
    return nullptr;
  });

  // Membership.
  add("internal.member_2", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    bool found = false;
    switch (a[1].kind()) {
      case Kind::Set:
        found = a[1].Contains(a[0]);
        break;
      case Kind::Array:
        for (const Value& v : a[1].Items()) found = found || v == a[0];
        break;
      case Kind::Object:
        for (const auto& [k, v] : a[1].Members()) found = found || v == a[0];
        break;
      default:
        break;
    }
    *out = Value::Bool(found);
    return nullptr;
  });
  // Operands are key, value and collection. A set has no separate keys, so key and value must be
  // equal there: (2, 2) is found in {1,2}, but (0, 1) is not.
  add("internal.member_3", 3, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    bool found = false;
    switch (a[2].kind()) {
      case Kind::Set:
        found = a[0] == a[1] && a[2].Contains(a[1]);
        break;
      case Kind::Array: {
        std::int64_t i;
        // A key that is no whole number, is negative or lies past the end is simply not found. The
        // sign is tested before the cast, since a negative index would turn into a huge unsigned
        // one.
        if (a[0].IsNumber() && a[0].ToInt64(&i) && i >= 0 &&
            static_cast<std::size_t>(i) < a[2].Items().size()) {
          found = a[2].Items()[static_cast<std::size_t>(i)] == a[1];
        }
        break;
      }
      case Kind::Object: {
        const Value* v = a[2].Find(a[0]);
        found = v && *v == a[1];
        break;
      }
      default:
        break;
    }
    *out = Value::Bool(found);
    return nullptr;
  });

  // Aggregates.
  add("count", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    switch (a[0].kind()) {
      case Kind::String:
        *out = Value::Int(static_cast<std::int64_t>(Utf8Length(a[0].AsString())));
        return nullptr;
      case Kind::Array:
      case Kind::Set:
      case Kind::Object:
        *out = Value::Int(static_cast<std::int64_t>(a[0].Size()));
        return nullptr;
      default:
        return Collection("count", a, 0, "one of {array, object, set, string}");
    }
  });
  add("sum", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    if (!a[0].IsArray() && !a[0].IsSet()) return Collection("sum", a, 0, "one of {array, set}");
    // Starting from 0 makes the sum of an empty collection 0; product starts from 1 for the same
    // reason. An element that is not a number fails the whole call and leaves *out unset.
    Value acc = Value::Int(0);
    for (const Value& v : a[0].Items()) {
      if (!v.IsNumber()) return TypeErr("sum", "operand 1 must be one of {array, set} of numbers");
      acc = NumAdd(acc, v);
    }
    *out = acc;
    return nullptr;
  });
  add("product", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    if (!a[0].IsArray() && !a[0].IsSet()) return Collection("product", a, 0, "one of {array, set}");
    Value acc = Value::Int(1);
    for (const Value& v : a[0].Items()) {
      if (!v.IsNumber())
        return TypeErr("product", "operand 1 must be one of {array, set} of numbers");
      acc = NumMul(acc, v);
    }
    *out = acc;
    return nullptr;
  });
  add("max", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    if (!a[0].IsArray() && !a[0].IsSet()) return Collection("max", a, 0, "one of {array, set}");
    // Relies on *out being undefined on entry, which marks that nothing has been picked yet. An
    // empty collection leaves it undefined with no error. Elements may be of mixed kinds, since
    // only < is used, and the strict comparison keeps the first of equal elements. min works the
    // same way.
    for (const Value& v : a[0].Items()) {
      if (!out->defined() || *out < v) *out = v;
    }
    return nullptr;
  });
  add("min", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    if (!a[0].IsArray() && !a[0].IsSet()) return Collection("min", a, 0, "one of {array, set}");
    for (const Value& v : a[0].Items()) {
      if (!out->defined() || v < *out) *out = v;
    }
    return nullptr;
  });
  add("sort", 1, [](BuiltinContext& c, Args a, Value* out) -> errors::Err {
    if (!a[0].IsArray() && !a[0].IsSet()) return Collection("sort", a, 0, "one of {array, set}");
    // Items() is copied because the sort rearranges its list in place and the operand must stay as
    // it is. A false result means that the sort was stopped early; the half-sorted list is then
    // dropped and the call's own error is returned.
    ValueList items = a[0].Items();
    if (!InterruptibleStableSort(items, std::less<Value>()))
      return c.call != nullptr ? c.call->Err() : nullptr;
    *out = Value::Array(std::move(items));
    return nullptr;
  });
  add("numbers.range", 2, [](BuiltinContext& c, Args a, Value* out) -> errors::Err {
    CHECK(WantNumber("numbers.range", a, 0));
    CHECK(WantNumber("numbers.range", a, 1));
    std::int64_t lo, hi;
    if (!a[0].ToInt64(&lo))
      return TypeErr("numbers.range",
                     "operand 1 must be integer number but got floating-point number");
    if (!a[1].ToInt64(&hi))
      return TypeErr("numbers.range",
                     "operand 2 must be integer number but got floating-point number");
    ValueList items;
    // Both ends are included and the direction follows the operands: (1, 3) gives [1,2,3], (3, 1)
    // gives [3,2,1] and (2, 2) gives [2].
    const std::int64_t step = lo <= hi ? 1 : -1;
    for (std::int64_t i = lo;; i += step) {
      items.push_back(Value::Int(i));
      // A range of millions is a long step of its own: the call's end stops it too.
      if ((items.size() & 0xFFFF) == 0 && c.call != nullptr && c.call->Done()) {
        // The mask lets this test through at 65536 items, 131072 and so on, so shorter ranges
        // never ask the call.
        return c.call->Err();
      }
      // The end test sits between the push and the step, so i is not advanced past hi. A loop
      // condition of i <= hi would overflow when hi is the largest 64-bit value.
      if (i == hi) break;
    }
    *out = Value::Array(std::move(items));
    return nullptr;
  });
  add("numbers.range_step", 3, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    for (std::size_t i = 0; i < 3; ++i) CHECK(WantNumber("numbers.range_step", a, i));
    std::int64_t lo, hi, step;
    if (!a[0].ToInt64(&lo))
      return BuiltinErr("numbers.range_step",
                        "operand 1 must be integer number but got floating-point number");
    if (!a[1].ToInt64(&hi))
      return BuiltinErr("numbers.range_step",
                        "operand 2 must be integer number but got floating-point number");
    if (!a[2].IsInteger())
      return BuiltinErr("numbers.range_step",
                        "operand 3 must be integer number but got floating-point number");
    if (!a[2].ToInt64(&step)) step = a[2] < Value::Int(0) ? -1 : INT64_MAX;
    if (step <= 0) return BuiltinErr("numbers.range_step", "step must be a positive integer");
    ValueList items;
    // step is positive in both directions, and the operands decide whether it is added or
    // subtracted. With 1, 10 and 4 the items are 1, 5 and 9; at 9 the remaining distance of 1 is
    // less than the step, so the loop ends. With 10, 1 and 4 they are 10, 6 and 2.
    if (lo <= hi) {
      for (std::int64_t i = lo; i <= hi; i += step) {
        items.push_back(Value::Int(i));
        if (hi - i < step) break;
      }
    } else {
      for (std::int64_t i = lo; i >= hi; i -= step) {
        items.push_back(Value::Int(i));
        if (i - hi < step) break;
      }
    }
    *out = Value::Array(std::move(items));
    return nullptr;
  });

  // Types.
  add("is_number", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(a[0].IsNumber());
    return nullptr;
  });
  add("is_string", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(a[0].IsString());
    return nullptr;
  });
  add("is_boolean", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(a[0].IsBool());
    return nullptr;
  });
  add("is_array", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(a[0].IsArray());
    return nullptr;
  });
  add("is_set", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(a[0].IsSet());
    return nullptr;
  });
  add("is_object", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(a[0].IsObject());
    return nullptr;
  });
  add("is_null", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::Bool(a[0].IsNull());
    return nullptr;
  });
  add("type_name", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    *out = Value::String(std::string(TypeName(a[0])));
    return nullptr;
  });

  // Objects.
  add("object.get", 3, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("object.get", a, 0, Kind::Object));
    // An array as the second operand is a path to follow, not a key. For {"a":[10,20]} the path
    // ["a",1] gives 20 and ["a",5] gives the default in operand 3. An empty path gives the whole
    // object.
    if (a[1].IsArray()) {
      Value cur = a[0];
      for (const Value& k : a[1].Items()) {
        // Stays undefined when the current value cannot be entered with k, for example when it is
        // a string or the index is out of range. The check after the branches turns that into the
        // default, so a broken path is not an error.
        Value next;
        if (cur.IsObject()) {
          next = cur.Get(k);
        } else if (cur.IsArray()) {
          std::int64_t i;
          if (k.IsNumber() && k.ToInt64(&i) && i >= 0 &&
              static_cast<std::size_t>(i) < cur.Items().size()) {
            next = cur.Items()[static_cast<std::size_t>(i)];
          }
        } else if (cur.IsSet()) {
          if (cur.Contains(k)) next = k;
        }
        if (!next.defined()) {
          *out = a[2];
          return nullptr;
        }
        cur = next;
      }
      *out = cur;
      return nullptr;
    }
    // Operand 3 replaces a missing key only; a key that holds null or false gives that value.
    const Value* v = a[0].Find(a[1]);
    *out = v ? *v : a[2];
    return nullptr;
  });
  add("object.keys", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("object.keys", a, 0, Kind::Object));
    ValueList keys;
    for (const auto& [k, v] : a[0].Members()) keys.push_back(k);
    *out = Value::Set(std::move(keys));
    return nullptr;
  });
  add("object.remove", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("object.remove", a, 0, Kind::Object));
    ValueList keys;
    if (!KeysOf(a[1], &keys))
      return OperandError("object.remove", 2, "one of {object, set, array}", a[1]);
    // Turning the list into a set drops repeated keys and lets the loop ask Contains instead of
    // scanning a list. Keys that the object does not have make no difference. object.filter below
    // differs only in keeping the matches.
    Value ks = Value::Set(keys);
    MemberList m;
    for (const auto& e : a[0].Members()) {
      if (!ks.Contains(e.first)) m.push_back(e);
    }
    *out = Value::Object(std::move(m));
    return nullptr;
  });
  add("object.filter", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("object.filter", a, 0, Kind::Object));
    ValueList keys;
    if (!KeysOf(a[1], &keys))
      return OperandError("object.filter", 2, "one of {object, set, array}", a[1]);
    Value ks = Value::Set(keys);
    MemberList m;
    for (const auto& e : a[0].Members()) {
      if (ks.Contains(e.first)) m.push_back(e);
    }
    *out = Value::Object(std::move(m));
    return nullptr;
  });
  add("object.union", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("object.union", a, 0, Kind::Object));
    CHECK(Want("object.union", a, 1, Kind::Object));
    *out = MergeObjects(a[0], a[1]);
    return nullptr;
  });
  add("object.union_n", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("object.union_n", a, 0, Kind::Array));
    // Folds from left to right, so on a conflict the later object wins: [{"a":1},{"a":2}] gives
    // {"a":2}. An empty array gives an empty object.
    Value acc = Value::EmptyObject();
    for (const Value& v : a[0].Items()) {
      if (!v.IsObject())
        return TypeErr("object.union_n",
                       "operand 1 must be array of objects but got array containing " +
                           std::string(TypeName(v)));
      acc = MergeObjects(acc, v);
    }
    *out = acc;
    return nullptr;
  });
  add("object.subset", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    auto ok = [](const Value& v) { return v.IsObject() || v.IsSet() || v.IsArray(); };
    if (!ok(a[0])) return OperandError("object.subset", 1, "one of {object, array, set}", a[0]);
    if (!ok(a[1])) return OperandError("object.subset", 2, "one of {object, array, set}", a[1]);
    // After the two kind checks, this refuses an object paired with an array or set. The next test
    // refuses a set as superset of an array, while an array as superset of a set goes through.
    // IsSubset would answer false for the refused pairs, which would hide the mistake.
    if (a[0].IsObject() != a[1].IsObject()) {
      return TypeErr("object.subset",
                     "both arguments must be objects, or both must be arrays or sets");
    }
    if (a[0].IsSet() && a[1].IsArray()) {
      return TypeErr("object.subset",
                     "both arguments must be objects, or both must be arrays or sets");
    }
    *out = Value::Bool(IsSubset(a[0], a[1]));
    return nullptr;
  });

  // Arrays and sets.
  add("array.concat", 2, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("array.concat", a, 0, Kind::Array));
    CHECK(Want("array.concat", a, 1, Kind::Array));
    // Starts from a copy of the first array, so neither operand is changed.
    ValueList items = a[0].Items();
    items.insert(items.end(), a[1].Items().begin(), a[1].Items().end());
    *out = Value::Array(std::move(items));
    return nullptr;
  });
  add("array.slice", 3, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("array.slice", a, 0, Kind::Array));
    CHECK(WantNumber("array.slice", a, 1));
    CHECK(WantNumber("array.slice", a, 2));
    std::int64_t lo, hi;
    if (!a[1].ToInt64(&lo)) lo = static_cast<std::int64_t>(a[1].AsDouble());
    if (!a[2].ToInt64(&hi)) hi = static_cast<std::int64_t>(a[2].AsDouble());
    auto n = static_cast<std::int64_t>(a[0].Items().size());
    // Bounds outside the array are clamped, not refused: with three elements, -2 and 10 become 0
    // and 3 and give the whole array. hi is exclusive, and a start at or past it gives an empty
    // array.
    lo = std::max<std::int64_t>(0, lo);
    hi = std::min(hi, n);
    ValueList items;
    for (std::int64_t i = lo; i < hi; ++i)
      items.push_back(a[0].Items()[static_cast<std::size_t>(i)]);
    *out = Value::Array(std::move(items));
    return nullptr;
  });
  add("array.reverse", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("array.reverse", a, 0, Kind::Array));
    ValueList items(a[0].Items().rbegin(), a[0].Items().rend());
    *out = Value::Array(std::move(items));
    return nullptr;
  });
  add("array.flatten", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("array.flatten", a, 0, Kind::Array));
    ValueList items;
    // One level only.
    for (const Value& x : a[0].Items()) {
      // [1,[2,[3]]] becomes [1,2,[3]]: the inner array is copied as an element and not opened.
      if (x.IsArray()) {
        items.insert(items.end(), x.Items().begin(), x.Items().end());
      } else {
        items.push_back(x);
      }
    }
    *out = Value::Array(std::move(items));
    return nullptr;
  });
  add("union", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("union", a, 0, Kind::Set));
    // Members are gathered with repeats and out of order; forming one set from them is left to
    // Value::Set at the end.
    ValueList all;
    for (const Value& s : a[0].Items()) {
      if (!s.IsSet())
        return TypeErr("union", "operand 1 must be set of sets but got set containing " +
                                    std::string(TypeName(s)));
      all.insert(all.end(), s.Items().begin(), s.Items().end());
    }
    *out = Value::Set(std::move(all));
    return nullptr;
  });
  add("intersection", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    CHECK(Want("intersection", a, 0, Kind::Set));
    // Undefined until the first member set is taken as the starting point. Starting from an empty
    // set would make every intersection empty. If there are no member sets, the result is the
    // empty set.
    Value acc;
    for (const Value& s : a[0].Items()) {
      if (!s.IsSet())
        return TypeErr("intersection", "operand 1 must be set of sets but got set containing " +
                                           std::string(TypeName(s)));
      acc = acc.defined() ? SetIntersect(acc, s) : s;
    }
    *out = acc.defined() ? acc : Value::EmptySet();
    return nullptr;
  });
  add("walk", 1, [](BuiltinContext&, Args a, Value* out) -> errors::Err {
    // The evaluator iterates the pairs; here they come as one set-like array.
    ValueList path, pairs;
    // path starts empty, so the first pair is the whole operand under the path [].
    WalkValue(a[0], path, pairs);
    *out = Value::Array(std::move(pairs));
    return nullptr;
  });
  // Marks the entry pushed last, so this line has to stay directly behind the add call for walk.
  b.back().relation = true;
  add("time.now_ns", 0, [](BuiltinContext& c, Args, Value* out) -> errors::Err {
    // The clock is read once per BuiltinContext, and zero means not read yet. Later calls with the
    // same context return the stored value, so time does not move between two uses. A caller may
    // also set nowNs beforehand to fix the time.
    if (c.nowNs == 0) {
      c.nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    }
    *out = Value::Int(c.nowNs);
    return nullptr;
  });
  // Registered without add because it sets a fourth field. Arity is 0, yet the body takes however
  // many operands it is given.
  b.push_back(Builtin{"print", 0,
                      [](BuiltinContext& c, Args a, Value* out) -> errors::Err {
                        if (c.printEnabled) {
                          std::string line;
                          for (std::size_t i = 0; i < a.size(); ++i) {
                            if (i) line += ' ';
                            // Strings go out as they are; other values go through ToString. The
                            // operands "n" and 3 give the line "n 3".
                            line += a[i].IsString() ? a[i].AsString() : a[i].ToString();
                          }
                          line += '\n';
                          // The line is completed with its newline first and written by a single
                          // call. With printing disabled nothing is built or written, and the
                          // result is true either way.
                          std::fputs(line.c_str(), stderr);
                        }
                        *out = Value::Bool(true);
                        return nullptr;
                      },
                      true});
}

#undef CHECK

}  // namespace bi

// Returns null for an unknown name. The table is built on the first call, guarded by the
// language's rule for static locals when threads race, and is constant afterwards. The returned
// pointer stays valid until the program's static objects are destroyed.
const Builtin* FindBuiltin(std::string_view name) {
  struct Table {
    std::vector<Builtin> list;
    std::unordered_map<std::string_view, const Builtin*> byName;
  };
  static const Table table = [] {
    Table t;
    bi::RegisterCore(t.list);
    bi::RegisterStrings(t.list);
    bi::RegisterEncoding(t.list);
    bi::RegisterMore(t.list);
    bi::RegisterJwt(t.list);
    bi::RegisterYaml(t.list);
    bi::RegisterX509(t.list);
    bi::RegisterAst(t.list);
    // Runs only after the last Register call, since a growing vector moves its elements and would
    // leave the pointers dangling. Returning t does not disturb them, because moving a vector
    // keeps its buffer. If a name was registered twice, the later entry wins.
    for (const Builtin& b : t.list) t.byName[b.name] = &b;
    // Deprecated aliases.
    auto alias = [&](std::string_view from, std::string_view to) {
      // An alias shares the target's entry, so errors carry the target's name: set_diff reports as
      // "minus", and also accepts numbers. A target that is not registered leaves the alias out,
      // and looking it up then gives null.
      auto it = t.byName.find(to);
      if (it != t.byName.end()) t.byName[from] = it->second;
    };
    alias("re_match", "regex.match");
    alias("set_diff", "minus");
    return t;
  }();
  auto it = table.byName.find(name);
  return it == table.byName.end() ? nullptr : it->second;
}

}  // namespace tester::rego
