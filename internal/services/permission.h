// PermissionService: every permission decision of the service, made by the deployer's Rego
// policy. The policy file is read and compiled once, with the query
// "allow = data.problem.rbac.allow"; each question evaluates it against the input
// {"user": <the User's JSON form>, "action": <action>}.
//
// Thread-safe: the prepared query never changes; evaluations keep their own state.
#pragma once

#include <memory>
#include <string>

#include "internal/lib/errors/errors.h"
#include "internal/lib/rego/rego.h"
#include "internal/services/permission_service.h"

namespace tester::services {

inline constexpr char kPolicyPath[] = "./opa/all.rego";
inline constexpr char kPolicyQuery[] = "allow = data.problem.rbac.allow";

class PermissionService final : public IPermissionService {
 public:
  explicit PermissionService(rego::PreparedQuery query) : query_(std::move(query)) {}

  // True only when the first result binds `allow` to true. An evaluation error (also a
  // cancelled call), an undefined `allow` or one that is not a boolean is a refusal.
  bool Allowed(const Context& ctx, const models::User& user, std::string_view action) override;

 private:
  rego::PreparedQuery query_;
};

// Loads and compiles the policy at path, which may call the built-ins of builtins (every one
// but the network built-ins by default). Errors: "open <path>: <reason>" when the file
// cannot be read, the engine's parse or compile error ("file:line:col: ...", a call of a
// built-in left out is an undefined function), and a selection entry that names no built-in.
errors::Result<std::unique_ptr<PermissionService>> NewPermissionService(
    const std::string& path = kPolicyPath, const rego::BuiltinSelection& builtins = {});

// The policy's input for user and action: exactly the document that the JSON form of the
// input object decodes to.
rego::Value PolicyInput(const models::User& user, std::string_view action);

}  // namespace tester::services
