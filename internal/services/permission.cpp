#include "internal/services/permission.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace tester::services {
namespace {

// Interned once: building the input is the hot path of every call.
const rego::Value& Key(int which) {
  static const rego::Value keys[] = {rego::Value::String("user"), rego::Value::String("action"),
                                     rego::Value::String("user_id"), rego::Value::String("role"),
                                     rego::Value::String("updated_at")};
  return keys[which];
}

}  // namespace

rego::Value PolicyInput(const models::User& user, std::string_view action) {
  using rego::Value;
  Value userValue = Value::Object({
      {Key(2), user.UserId ? Value::Int(*user.UserId) : Value::Null()},
      {Key(3), user.Role ? Value::Int(user.Role->value()) : Value::Null()},
      {Key(4),
       user.UpdatedAt ? Value::String(models::FormatRFC3339(*user.UpdatedAt)) : Value::Null()},
  });
  return Value::Object(
      {{Key(0), std::move(userValue)}, {Key(1), Value::String(std::string(action))}});
}

bool PermissionService::Allowed(const Context& ctx, const models::User& user,
                                std::string_view action) {
  if (ctx.Done()) return false;  // the call is over; nobody waits for the answer
  auto [results, err] = query_.Eval(ctx, PolicyInput(user, action));
  if (err || results.empty()) return false;
  const rego::Value* allow = results.front().Get("allow");
  return allow != nullptr && allow->kind() == rego::Kind::Bool && allow->AsBool();
}

errors::Result<std::unique_ptr<PermissionService>> NewPermissionService(
    const std::string& path, const rego::BuiltinSelection& builtins) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {nullptr, errors::PathError("open", path, errno)};
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return {nullptr, errors::PathError("read", path, errno)};

  // Prepared once, under no call context: nothing can cancel it.
  rego::PrepareOptions options;
  options.builtins = builtins;
  auto [query, err] = rego::Prepare({{path, text.str()}}, kPolicyQuery, options);
  if (err) return {nullptr, err};
  return {std::make_unique<PermissionService>(std::move(query)), nullptr};
}

}  // namespace tester::services
