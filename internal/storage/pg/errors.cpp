#include "internal/storage/pg/errors.h"

namespace tester::storage::pg {

const errors::Err ErrNoRows = errors::New("no rows in result set");
const errors::Err ErrPoolClosed = errors::New("pg: pool closed");
const errors::Err ErrTxDone = errors::New("pg: transaction already committed or rolled back");
const errors::Err ErrTxTimeout =
    errors::New("pg: no answer from the server within the transaction time limit");
const errors::Err ErrCommitUnknown =
    errors::New("pg: outcome of COMMIT unknown: the transaction may have been committed");
const errors::Err ErrCancelNotSettled =
    errors::New("pg: a cancelled statement did not end in time; connection discarded");
const errors::Err ErrNotWritable =
    errors::New("pg: the server does not take writes (not a primary); connection discarded");

std::string ServerError::Text() const {
  return fields_.severity + ": " + fields_.message + " (SQLSTATE " + fields_.sqlstate + ")";
}

}  // namespace tester::storage::pg
