#include "internal/models/models.h"

namespace tester::models {

std::string MarshalUserJSON(const User& user) {
  std::string json = R"({"user_id":)";
  json += user.UserId ? std::to_string(*user.UserId) : "null";
  json += R"(,"role":)";
  json += user.Role ? std::to_string(user.Role->value()) : "null";
  json += R"(,"updated_at":)";
  // RFC 3339 text has no characters that JSON needs escaped.
  json += user.UpdatedAt ? "\"" + FormatRFC3339(*user.UpdatedAt) + "\"" : "null";
  json += '}';
  return json;
}

}  // namespace tester::models
