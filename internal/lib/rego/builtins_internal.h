// Helpers shared by the files that define built-in functions.
#pragma once

#include <vector>

#include "internal/lib/rego/builtins.h"

namespace tester::rego::bi {

using Args = std::span<const Value>;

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

void RegisterCore(std::vector<Builtin>& out);
void RegisterStrings(std::vector<Builtin>& out);
void RegisterEncoding(std::vector<Builtin>& out);
void RegisterMore(std::vector<Builtin>& out);
void RegisterJwt(std::vector<Builtin>& out);
void RegisterYaml(std::vector<Builtin>& out);
void RegisterX509(std::vector<Builtin>& out);
void RegisterAst(std::vector<Builtin>& out);

}  // namespace tester::rego::bi
