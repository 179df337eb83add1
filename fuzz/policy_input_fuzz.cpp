// Fuzz target for the policy input and the JSON form of a user.
//
// From the bytes: a User (each field present or absent; any id, any role number, any
// instant with an offset of up to a day either way, in seconds) and an action. Checks:
//   - MarshalUserJSON gives JSON (nlohmann reads it) with exactly the keys "user_id",
//     "role" and "updated_at", each null when absent and the field's value when present;
//   - PolicyInput(user, action) is exactly the document that the input object's JSON form
//     decodes to: rego::ParseJson of {"user": <that JSON>, "action": <action>} as nlohmann
//     writes it, compared by value and by its JSON text (for actions that are UTF-8:
//     others have no JSON form).
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/lib/rego/value.h"
#include "internal/models/models.h"
#include "internal/models/time.h"
#include "internal/services/permission.h"

namespace {

using tester::models::User;

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "property broken: %s\n%s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size > 1024) return -1;
  FuzzedDataProvider in(data, size);

  User user;
  if (in.ConsumeBool()) user.UserId = in.ConsumeIntegral<std::int32_t>();
  if (in.ConsumeBool()) user.Role = tester::models::Role(in.ConsumeIntegral<std::int32_t>());
  if (in.ConsumeBool()) {
    tester::models::Time t;
    t.instant = std::chrono::sys_time<std::chrono::nanoseconds>(
        std::chrono::nanoseconds(in.ConsumeIntegral<std::int64_t>()));
    t.offsetSeconds = in.ConsumeIntegralInRange<std::int32_t>(-86399, 86399);
    user.UpdatedAt = t;
  }
  const std::string action = in.ConsumeRemainingBytesAsString();

  const std::string userJson = tester::models::MarshalUserJSON(user);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(userJson);
  } catch (const nlohmann::json::exception& e) {
    Fail("MarshalUserJSON: not JSON", userJson + "\n" + e.what());
  }
  if (!doc.is_object() || doc.size() != 3 || !doc.contains("user_id") || !doc.contains("role") ||
      !doc.contains("updated_at")) {
    Fail("MarshalUserJSON: keys are not exactly user_id, role, updated_at", userJson);
  }
  const auto expect = [&](const char* key, bool present, const nlohmann::json& want) {
    const nlohmann::json& got = doc[key];
    if (present ? got != want : !got.is_null()) Fail("MarshalUserJSON: wrong value", userJson);
  };
  expect("user_id", user.UserId.has_value(), user.UserId.value_or(0));
  expect("role", user.Role.has_value(), user.Role ? user.Role->value() : 0);
  expect("updated_at", user.UpdatedAt.has_value(),
         user.UpdatedAt ? tester::models::FormatRFC3339(*user.UpdatedAt) : "");

  const tester::rego::Value got = tester::services::PolicyInput(user, action);

  // The JSON form of the whole input object. An action that is not UTF-8 has none (the
  // service's actions are fixed words); the input is still built above, for the sanitizers.
  const nlohmann::json inputDoc = {{"user", doc}, {"action", action}};
  std::string inputJson;
  try {
    inputJson = inputDoc.dump();
  } catch (const nlohmann::json::type_error&) {
    return 0;
  }
  auto [want, err] = tester::rego::ParseJson(inputJson);
  if (err) Fail("rego::ParseJson rejects the input's JSON form", inputJson + "\n" + err.Text());

  if (got != want) {
    Fail("PolicyInput differs from the input's JSON form",
         "got:  " + got.ToJson() + "\nwant: " + want.ToJson() + "\njson: " + inputJson);
  }
  if (got.ToJson() != want.ToJson()) {
    Fail("PolicyInput's JSON text differs from the input's JSON form",
         "got:  " + got.ToJson() + "\nwant: " + want.ToJson());
  }
  return 0;
}
