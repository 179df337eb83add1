// Users known to the service, in PostgreSQL (table users).
//
// Thread-safe: holds only the shared pool. Every failure is a storage-layer error made by
// handlePgErr (errhandling.h); a missing user is ErrNotFound.
#pragma once

#include <memory>

#include "internal/services/user_storage.h"
#include "internal/storage/pg/pool.h"

namespace tester::storage {

class UserStorage final : public services::UserStorage {
 public:
  explicit UserStorage(std::shared_ptr<pg::Pool> db) : db_(std::move(db)) {}

  // Writes user_id and role (any number); updated_at is the schema's.
  errors::Err CreateUser(const Context& ctx, const models::User& user) override;
  // The role is given as stored, valid or not.
  errors::Result<models::User> ReadUserById(const Context& ctx, std::int32_t id) override;

 private:
  std::shared_ptr<pg::Pool> db_;
};

std::unique_ptr<UserStorage> NewUserStorage(std::shared_ptr<pg::Pool> pool);

}  // namespace tester::storage
