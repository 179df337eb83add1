#include "internal/storage/errhandling.h"

#include <string_view>

#include "internal/storage/pg/errors.h"

namespace tester::storage {
namespace {

struct Translation {
  std::string_view sqlstate;
  errors::Code code;
};

constexpr Translation kTranslations[] = {
    {"23000", errors::ErrConflict},  // integrity_constraint_violation
    {"23001", errors::ErrConflict},  // restrict_violation
    {"23502", errors::ErrConflict},  // not_null_violation
    {"23503", errors::ErrConflict},  // foreign_key_violation
    {"23505", errors::ErrConflict},  // unique_violation
    {"23514", errors::ErrConflict},  // check_violation
    {"23P01", errors::ErrConflict},  // exclusion_violation
    {"02000", errors::ErrNotFound},  // no_data
    {"02001", errors::ErrNotFound},  // no_additional_dynamic_result_sets_returned
};

}  // namespace

errors::Err handlePgErr(const errors::Err& err, std::source_location where) {
  const auto* server = errors::Find<pg::ServerError>(err);
  if (server == nullptr) {
    if (errors::Is(err, pg::ErrNoRows)) {
      return errors::StorageError(err, errors::ErrNotFound, "no rows in result set", where);
    }
    return errors::StorageError(err, errors::ErrUnknown, "unexpected error from postgres", where);
  }
  if (server->sqlstate().size() == 5) {
    for (const Translation& t : kTranslations) {
      if (server->sqlstate() == t.sqlstate) {
        return errors::StorageError(err, t.code, server->message(), where);
      }
    }
  }
  return errors::StorageError(err, errors::ErrUnimplemented, "unimplemented error", where);
}

}  // namespace tester::storage
