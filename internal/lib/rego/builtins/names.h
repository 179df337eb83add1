// Names of the built-ins that code outside their own files refers to: the parser (`in`,
// metadata), the compiler (equality, non-deterministic calls) and the evaluator.
#pragma once

namespace tester::rego::names {

// The operators: `==`, `!=`, `<`, `<=`, `>`, `>=`, `+`, `-`, `*`, `/`, `%`, `&`, `|`, `in`.
inline constexpr char kEqual[] = "equal";
inline constexpr char kNeq[] = "neq";
inline constexpr char kLt[] = "lt";
inline constexpr char kLte[] = "lte";
inline constexpr char kGt[] = "gt";
inline constexpr char kGte[] = "gte";
inline constexpr char kPlus[] = "plus";
inline constexpr char kMinus[] = "minus";
inline constexpr char kMul[] = "mul";
inline constexpr char kDiv[] = "div";
inline constexpr char kRem[] = "rem";
inline constexpr char kAnd[] = "and";
inline constexpr char kOr[] = "or";
inline constexpr char kMember2[] = "internal.member_2";
inline constexpr char kMember3[] = "internal.member_3";
inline constexpr const char* kOperators[] = {kEqual, kNeq,  kLt,    kLte,     kGt,
                                             kGte,   kPlus, kMinus, kMul,     kDiv,
                                             kRem,   kAnd,  kOr,    kMember2, kMember3};

// Other built-ins named outside their files.
inline constexpr char kPrint[] = "print";
inline constexpr char kTimeNowNs[] = "time.now_ns";
inline constexpr char kTimeParseDurationNs[] = "time.parse_duration_ns";
inline constexpr char kTestSleep[] = "test.sleep";
inline constexpr char kNetLookupIpAddr[] = "net.lookup_ip_addr";
inline constexpr char kHttpSend[] = "http.send";
inline constexpr char kYamlUnmarshal[] = "yaml.unmarshal";

}  // namespace tester::rego::names
