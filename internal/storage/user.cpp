#include "internal/storage/user.h"

#include <string_view>

#include "internal/storage/errhandling.h"

namespace tester::storage {
namespace {

constexpr std::string_view kInsertUser = "INSERT INTO users (user_id, role) VALUES (?, ?)";
constexpr std::string_view kReadUser =
    "SELECT *\n"
    "FROM users\n"
    "WHERE user_id = ?\n"
    "LIMIT 1;";

const pg::RowMapper<models::User>& UserColumns() {
  using models::User;
  static const auto mapper = pg::RowMapper<User>()
                                 .Int32("user_id", &User::UserId)
                                 .Int32As<models::Role>("role", &User::Role)
                                 .Timestamp("updated_at", &User::UpdatedAt);
  return mapper;
}

}  // namespace

errors::Err UserStorage::CreateUser(const Context& ctx, const models::User& user) {
  std::optional<std::int32_t> role;
  if (user.Role) role = user.Role->value();
  auto r = db_->Exec(ctx, kInsertUser, user.UserId, role);
  return r.err ? handlePgErr(r.err) : nullptr;
}

errors::Result<models::User> UserStorage::ReadUserById(const Context& ctx, std::int32_t id) {
  auto rows = db_->QueryRow(ctx, kReadUser, id);
  if (rows.err) return {{}, handlePgErr(rows.err)};
  auto user = UserColumns().Scan(rows.value);
  if (user.err) return {{}, handlePgErr(user.err)};
  return user;
}

std::unique_ptr<UserStorage> NewUserStorage(std::shared_ptr<pg::Pool> pool) {
  return std::make_unique<UserStorage>(std::move(pool));
}

}  // namespace tester::storage
