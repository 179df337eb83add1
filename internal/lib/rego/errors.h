// The errors of the policy engine, one kind for every phase.
//
// Every error the engine makes is a `RegoError`: a code that names the phase and the kind of
// fault, a message, and where it happened. Parsing gives "rego_parse_error", compiling
// "rego_compile_error", "rego_type_error", "rego_recursion_error" and the like, evaluation
// "eval_conflict_error", "eval_type_error", "eval_builtin_error" and so on. An evaluation
// that ends with its call gives the context's own error instead (see context.h).
//
// The text of an error reads "location: code: message" ("a.rego:3:7: rego_parse_error:
// unexpected eof token"): parse and compile errors locate to file:line:col, evaluation
// errors to file:line, and errors of built-ins have no location until the evaluator gives
// them the call's.
//
// Thread-safe: error values never change after they are made.
#pragma once

#include <string>
#include <utility>

#include "internal/lib/errors/errors.h"

namespace tester::rego {

// An error of the language: a code such as "eval_conflict_error" and a message.
class RegoError final : public errors::ErrorValue {
 public:
  RegoError(std::string code, std::string msg, std::string loc = {})
      : code_(std::move(code)), msg_(std::move(msg)), loc_(std::move(loc)) {}
  const std::string& code() const { return code_; }
  const std::string& msg() const { return msg_; }
  std::string Text() const override {
    return (loc_.empty() ? "" : loc_ + ": ") + code_ + ": " + msg_;
  }

 private:
  std::string code_, msg_, loc_;
};

// MakeError returns a new RegoError as an error value; loc is "file:line[:col]" or empty.
errors::Err MakeError(std::string code, std::string msg, std::string loc = {});

}  // namespace tester::rego
