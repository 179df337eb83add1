// Names of the built-ins that code outside their own files refers to: the parser (`in`,
// metadata), the compiler (equality, non-deterministic calls) and the evaluator.
#pragma once

namespace tester::rego::names {

inline constexpr char kEqual[] = "equal";
inline constexpr char kMember2[] = "internal.member_2";
inline constexpr char kMember3[] = "internal.member_3";
inline constexpr char kPrint[] = "print";
inline constexpr char kTimeNowNs[] = "time.now_ns";
inline constexpr char kTimeParseDurationNs[] = "time.parse_duration_ns";
inline constexpr char kTestSleep[] = "test.sleep";
inline constexpr char kNetLookupIpAddr[] = "net.lookup_ip_addr";
inline constexpr char kYamlUnmarshal[] = "yaml.unmarshal";

}  // namespace tester::rego::names
