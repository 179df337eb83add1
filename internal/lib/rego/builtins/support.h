// Helpers shared by the files that define built-in functions: operand checks, error
// constructors, base64, ASCII case mapping and the per-thread cache of regular expressions.
// Everything here is internal to the built-ins; the evaluator sees only builtins.h.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/rego/builtins.h"
#include "internal/lib/rego/builtins/return_if_error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace tester::rego::bi {

using Args = std::span<const Value>;

// Appends a family's registration table to the registry under construction.
// Registers functions that are not deterministic (they read the clock, randomness or other
// hosts, or have effects), or whose determinism their table does not vouch for.
inline void Append(std::vector<Builtin>& out, std::span<const Builtin> functions) {
  out.insert(out.end(), functions.begin(), functions.end());
}
// Registers functions that are deterministic (Builtin::deterministic).
inline void AppendDeterministic(std::vector<Builtin>& out, std::span<const Builtin> functions) {
  for (Builtin b : functions) {
    b.deterministic = true;
    out.push_back(std::move(b));
  }
}

inline errors::Err TypeErr(std::string_view fn, std::string msg) {
  return MakeError("eval_type_error", std::string(fn) + ": " + msg);
}
inline errors::Err BuiltinErr(std::string_view fn, std::string msg) {
  return MakeError("eval_builtin_error", std::string(fn) + ": " + msg);
}

// Checks operand i (0-based) against a kind; nullptr-like empty error on success.
errors::Err Want(std::string_view fn, Args a, std::size_t i, Kind k);
errors::Err WantNumber(std::string_view fn, Args a, std::size_t i);
errors::Err WantString(std::string_view fn, Args a, std::size_t i);
errors::Err WantInteger(std::string_view fn, Args a, std::size_t i);

inline constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr char kB64Url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Base64 in the given alphabet, with or without the '=' padding.
std::string B64Encode(const std::string& in, const char* alphabet, bool pad);
// Decodes base64 text in the given alphabet: padded to a multiple of four with '=' only at
// the end, or, with padOptional, also unpadded; false when it is not such text.
bool B64Decode(std::string in, const char* alphabet, bool padOptional, std::string* out);
// Decodes base64url text, padded or not; false when it is not base64url.
bool B64UrlDecode(std::string in, std::string* out);

// The evaluation's clock: read once, on first use, so that every call agrees.
std::int64_t NowNs(BuiltinContext& c);

// ASCII case mapping; other bytes are left as they are.
std::string Lower(std::string s);
std::string Upper(std::string s);

// The compiled form of a pattern, from a per-thread cache so that no lock is taken; check
// ok() on the result before using it.
std::shared_ptr<re2::RE2> Regex(const std::string& pattern);

}  // namespace tester::rego::bi
