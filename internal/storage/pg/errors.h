// Errors of the PostgreSQL client.
//
// A statement fails in one of three ways, told apart by type and value:
// - the server refused it: a `ServerError` (SQLSTATE, primary message and the other fields);
// - a single-row read found no row: `ErrNoRows`;
// - anything else (connection lost or refused, the call context done, a value that does not
//   fit its field, the pool closed): a plain error; a done context gives `ErrCanceled` or
//   `ErrContextDeadlineExceeded` of internal/lib/context.
#pragma once

#include <string>

#include "internal/lib/errors/errors.h"

namespace tester::storage::pg {

// "no rows in result set": a single-row read matched nothing.
extern const errors::Err ErrNoRows;
// "pg: pool closed": the pool was closed before the statement could start.
extern const errors::Err ErrPoolClosed;
// "pg: transaction already committed or rolled back".
extern const errors::Err ErrTxDone;
// "pg: no answer from the server within the transaction time limit": Begin, Commit or
// Rollback ran past Options::transactionTimeout; the connection was discarded.
extern const errors::Err ErrTxTimeout;
// "pg: outcome of COMMIT unknown: the transaction may have been committed": COMMIT was sent
// but its answer never came. Joined with the failure that cut it short.
extern const errors::Err ErrCommitUnknown;
// "pg: a cancelled statement did not end in time; connection discarded".
extern const errors::Err ErrCancelNotSettled;
// "pg: the server does not take writes (not a primary); connection discarded":
// Pool::CheckWritable found a standby or a read-only server.
extern const errors::Err ErrNotWritable;

// An error reported by the server (an ErrorResponse), with the fields it carried. Fields the
// server left out are empty.
class ServerError final : public errors::ErrorValue {
 public:
  struct Fields {
    std::string severity;  // "ERROR", "FATAL", "PANIC" (never localised)
    std::string sqlstate;  // five characters, e.g. "23505"
    std::string message;   // the primary message
    std::string detail;
    std::string hint;
    std::string position;
    std::string internalPosition;
    std::string internalQuery;
    std::string where;
    std::string schema;
    std::string table;
    std::string column;
    std::string dataType;
    std::string constraint;
    std::string sourceFile;
    std::string sourceLine;
    std::string sourceFunction;
  };

  explicit ServerError(Fields fields) : fields_(std::move(fields)) {}

  const Fields& fields() const { return fields_; }
  const std::string& sqlstate() const { return fields_.sqlstate; }
  const std::string& message() const { return fields_.message; }

  // "<severity>: <message> (SQLSTATE <sqlstate>)".
  std::string Text() const override;

 private:
  Fields fields_;
};

}  // namespace tester::storage::pg
