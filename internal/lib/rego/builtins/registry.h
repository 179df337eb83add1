// The registry of built-in functions: each family registers its table here.
//
// One Register*Functions per file of this folder, each adding that file's functions. The
// registry is built once, on first use, and is read-only afterwards (thread-safe).
#pragma once

#include <span>
#include <vector>

#include "internal/lib/rego/builtins.h"

namespace tester::rego::bi {

// Every registered built-in, in registration order (aliases not included).
std::span<const Builtin> AllBuiltins();

void RegisterComparisonFunctions(std::vector<Builtin>& out);
void RegisterNumbersFunctions(std::vector<Builtin>& out);
void RegisterSetsFunctions(std::vector<Builtin>& out);
void RegisterMembershipFunctions(std::vector<Builtin>& out);
void RegisterAggregatesFunctions(std::vector<Builtin>& out);
void RegisterTypesFunctions(std::vector<Builtin>& out);
void RegisterObjectsFunctions(std::vector<Builtin>& out);
void RegisterArraysFunctions(std::vector<Builtin>& out);
void RegisterGraphFunctions(std::vector<Builtin>& out);
void RegisterGraphqlFunctions(std::vector<Builtin>& out);  // graphql/
void RegisterDebugFunctions(std::vector<Builtin>& out);
void RegisterStringsFunctions(std::vector<Builtin>& out);
void RegisterSprintfFunctions(std::vector<Builtin>& out);
void RegisterTemplateFunctions(std::vector<Builtin>& out);
void RegisterRegexFunctions(std::vector<Builtin>& out);
void RegisterGlobFunctions(std::vector<Builtin>& out);
void RegisterTimeFunctions(std::vector<Builtin>& out);
void RegisterUnitsFunctions(std::vector<Builtin>& out);
void RegisterEncodingFunctions(std::vector<Builtin>& out);
void RegisterJsonFunctions(std::vector<Builtin>& out);
void RegisterJsonSchemaFunctions(std::vector<Builtin>& out);
void RegisterBitsFunctions(std::vector<Builtin>& out);
void RegisterSemverFunctions(std::vector<Builtin>& out);
void RegisterNetFunctions(std::vector<Builtin>& out);
void RegisterUriFunctions(std::vector<Builtin>& out);
void RegisterUuidFunctions(std::vector<Builtin>& out);
void RegisterCryptoFunctions(std::vector<Builtin>& out);
void RegisterJwtFunctions(std::vector<Builtin>& out);
void RegisterX509Functions(std::vector<Builtin>& out);
void RegisterYamlFunctions(std::vector<Builtin>& out);
void RegisterAwsFunctions(std::vector<Builtin>& out);
void RegisterAstFunctions(std::vector<Builtin>& out);
void RegisterHttpFunctions(std::vector<Builtin>& out);
// Registers copies of functions registered before it: call it last.
void RegisterDeprecatedFunctions(std::vector<Builtin>& out);

}  // namespace tester::rego::bi
