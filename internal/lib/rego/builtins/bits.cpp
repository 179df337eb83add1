// Bitwise built-ins: bits.*.

#include "internal/lib/rego/builtins/support.h"

namespace tester::rego::bi {

namespace {

errors::Err Ints(std::string_view fn, Args a, std::size_t n, std::int64_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    REGO_RETURN_IF_ERROR(WantInteger(fn, a, i));
    if (!a[i].ToInt64(&out[i])) return BuiltinErr(fn, "integer out of range");
  }
  return nullptr;
}

errors::Err BitsAnd(BuiltinContext&, Args a, Value* out) {
  std::int64_t x[2];
  REGO_RETURN_IF_ERROR(Ints("bits.and", a, 2, x));
  *out = Value::Int(x[0] & x[1]);
  return nullptr;
}

errors::Err BitsOr(BuiltinContext&, Args a, Value* out) {
  std::int64_t x[2];
  REGO_RETURN_IF_ERROR(Ints("bits.or", a, 2, x));
  *out = Value::Int(x[0] | x[1]);
  return nullptr;
}

errors::Err BitsXor(BuiltinContext&, Args a, Value* out) {
  std::int64_t x[2];
  REGO_RETURN_IF_ERROR(Ints("bits.xor", a, 2, x));
  *out = Value::Int(x[0] ^ x[1]);
  return nullptr;
}

errors::Err BitsNegate(BuiltinContext&, Args a, Value* out) {
  std::int64_t x[1];
  REGO_RETURN_IF_ERROR(Ints("bits.negate", a, 1, x));
  *out = Value::Int(~x[0]);
  return nullptr;
}

errors::Err BitsLsh(BuiltinContext&, Args a, Value* out) {
  std::int64_t x[2];
  REGO_RETURN_IF_ERROR(Ints("bits.lsh", a, 2, x));
  if (x[1] < 0)
    return TypeErr("bits.lsh",
                   "operand 2 must be an unsigned integer number but got a negative integer");
  Value r = a[0];
  for (std::int64_t i = 0; i < x[1] && i < 4096; ++i) r = NumMul(r, Value::Int(2));
  *out = r;
  return nullptr;
}

errors::Err BitsRsh(BuiltinContext&, Args a, Value* out) {
  std::int64_t x[2];
  REGO_RETURN_IF_ERROR(Ints("bits.rsh", a, 2, x));
  if (x[1] < 0)
    return TypeErr("bits.rsh",
                   "operand 2 must be an unsigned integer number but got a negative integer");
  *out = Value::Int(x[1] >= 64 ? (x[0] < 0 ? -1 : 0) : (x[0] >> x[1]));
  return nullptr;
}

}  // namespace

void RegisterBitsFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"bits.and", 2, BitsAnd},       {"bits.or", 2, BitsOr},   {"bits.xor", 2, BitsXor},
      {"bits.negate", 1, BitsNegate}, {"bits.lsh", 2, BitsLsh}, {"bits.rsh", 2, BitsRsh},
  };
  AppendDeterministic(out, functions);
}

}  // namespace tester::rego::bi
