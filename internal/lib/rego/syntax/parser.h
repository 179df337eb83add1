// Rego text to syntax trees (ast.h).
//
// Modules are read as Rego v1. A module that does not import rego.v1 and fails to parse as
// v1 is read again as Rego v0 (bodies without `if`, partial sets `p[x] { ... }`); when that
// fails too, the v1 error is reported. Errors are "rego_parse_error"s (errors.h), their text
// "file:line:col: rego_parse_error: ...". Thread-safe: every call parses on its own.
#pragma once

#include <string_view>

#include "internal/lib/errors/errors.h"
#include "internal/lib/rego/syntax/ast.h"

namespace tester::rego {

enum class Syntax { Auto, V0, V1 };

errors::Result<Module> ParseModule(std::string_view file, std::string_view text,
                                   Syntax syntax = Syntax::Auto);

// A query: a body of one or more expressions.
errors::Result<Body> ParseQuery(std::string_view text, bool v0 = false);

// A single term (e.g. a test's input written in Rego).
errors::Result<TermPtr> ParseTerm(std::string_view text);

}  // namespace tester::rego
