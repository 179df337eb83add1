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
