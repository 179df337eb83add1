// Arithmetic built-ins: plus, minus, mul, div, rem, abs, round, ceil, floor, numbers.range*,
// rand.intn.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <set>

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err ArithOperands(std::string_view fn, Args a) {
  REGO_RETURN_IF_ERROR(WantNumber(fn, a, 0));
  REGO_RETURN_IF_ERROR(WantNumber(fn, a, 1));
  return nullptr;
}

Value SetDiff(const Value& a, const Value& b) {
  ValueList out;
  std::set_difference(a.Items().begin(), a.Items().end(), b.Items().begin(), b.Items().end(),
                      std::back_inserter(out));
  return Value::Set(std::move(out));
}

errors::Err Plus(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(ArithOperands("plus", a));
  *out = NumAdd(a[0], a[1]);
  return nullptr;
}

errors::Err Minus(BuiltinContext&, Args a, Value* out) {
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
}

errors::Err Mul(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(ArithOperands("mul", a));
  *out = NumMul(a[0], a[1]);
  return nullptr;
}

errors::Err Div(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(ArithOperands("div", a));
  *out = NumDiv(a[0], a[1]);
  if (!out->defined()) return BuiltinErr("div", "divide by zero");
  return nullptr;
}

errors::Err Rem(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(ArithOperands("rem", a));
  if (!a[0].IsInteger() || !a[1].IsInteger())
    return BuiltinErr("rem", "modulo on floating-point number");
  *out = NumRem(a[0], a[1]);
  if (!out->defined()) return BuiltinErr("rem", "modulo by zero");
  return nullptr;
}

errors::Err Abs(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantNumber("abs", a, 0));
  *out = NumAbs(a[0]);
  return nullptr;
}

errors::Err Round(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantNumber("round", a, 0));
  *out = NumRound(a[0]);
  return nullptr;
}

errors::Err Ceil(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantNumber("ceil", a, 0));
  *out = NumCeil(a[0]);
  return nullptr;
}

errors::Err Floor(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantNumber("floor", a, 0));
  *out = NumFloor(a[0]);
  return nullptr;
}

errors::Err NumbersRange(BuiltinContext& c, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantNumber("numbers.range", a, 0));
  REGO_RETURN_IF_ERROR(WantNumber("numbers.range", a, 1));
  std::int64_t lo, hi;
  if (!a[0].ToInt64(&lo))
    return TypeErr("numbers.range",
                   "operand 1 must be integer number but got floating-point number");
  if (!a[1].ToInt64(&hi))
    return TypeErr("numbers.range",
                   "operand 2 must be integer number but got floating-point number");
  ValueList items;
  const std::int64_t step = lo <= hi ? 1 : -1;
  for (std::int64_t i = lo;; i += step) {
    items.push_back(Value::Int(i));
    // A range of millions is a long step of its own: the call's end stops it too.
    if ((items.size() & 0xFFFF) == 0 && c.call != nullptr && c.call->Done()) {
      return c.call->Err();
    }
    if (i == hi) break;
  }
  *out = Value::Array(std::move(items));
  return nullptr;
}

errors::Err NumbersRangeStep(BuiltinContext&, Args a, Value* out) {
  for (std::size_t i = 0; i < 3; ++i) REGO_RETURN_IF_ERROR(WantNumber("numbers.range_step", a, i));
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
}

errors::Err RandIntn(BuiltinContext& c, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("rand.intn", a, 0));
  REGO_RETURN_IF_ERROR(WantInteger("rand.intn", a, 1));
  std::int64_t n = 0;
  if (!a[1].ToInt64(&n)) return BuiltinErr("rand.intn", "n is too large");
  Value key = Value::Array({a[0], a[1]});
  for (const auto& [k, v] : c.rands) {
    if (k == key) {
      *out = v;
      return nullptr;
    }
  }
  std::uint64_t r = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1)
    return BuiltinErr("rand.intn", "no randomness available");
  std::uint64_t m =
      n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  *out = Value::Int(m == 0 ? 0 : static_cast<std::int64_t>(r % m));
  c.rands.emplace_back(std::move(key), *out);
  return nullptr;
}

}  // namespace

void RegisterNumbersFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {names::kPlus, 2, Plus},
      {names::kMinus, 2, Minus},
      {names::kMul, 2, Mul},
      {names::kDiv, 2, Div},
      {names::kRem, 2, Rem},
      {"abs", 1, Abs},
      {"round", 1, Round},
      {"ceil", 1, Ceil},
      {"floor", 1, Floor},
      {"numbers.range", 2, NumbersRange},
      {"numbers.range_step", 3, NumbersRangeStep},
  };
  AppendDeterministic(out, functions);
  // Not deterministic: random.
  const Builtin others[] = {
      {"rand.intn", 2, RandIntn},
  };
  Append(out, others);
}

}  // namespace tester::rego::bi
