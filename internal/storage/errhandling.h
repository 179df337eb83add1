// Translation of database failures into storage-layer errors. For the storage package only.
#pragma once

#include <source_location>

#include "internal/lib/errors/errors.h"

namespace tester::storage {

// The storage-layer Error for a failure of the PostgreSQL client, with err as its source:
// - the first server error found in err's tree (depth first, members of joined errors in
//   order) decides: SQLSTATE 23000, 23001, 23502, 23503, 23505, 23514, 23P01 give
//   ErrConflict and 02000, 02001 give ErrNotFound, both with the server's primary message;
//   any other SQLSTATE gives ErrUnimplemented "unimplemented error";
// - without a server error, the no-row outcome of a single-row read gives ErrNotFound
//   "no rows in result set", anything else (connection lost, context done, a row that does
//   not fit its record) ErrUnknown "unexpected error from postgres".
// The Error's location is the caller's.
errors::Err handlePgErr(const errors::Err& err,
                        std::source_location where = std::source_location::current());

}  // namespace tester::storage
