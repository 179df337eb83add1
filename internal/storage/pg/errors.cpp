#include "internal/storage/pg/errors.h"

namespace tester::storage::pg {

const errors::Err ErrNoRows = errors::New("no rows in result set");
const errors::Err ErrPoolClosed = errors::New("pg: pool closed");
const errors::Err ErrTxDone = errors::New("pg: transaction already committed or rolled back");

std::string ServerError::Text() const {
  return fields_.severity + ": " + fields_.message + " (SQLSTATE " + fields_.sqlstate + ")";
}

}  // namespace tester::storage::pg
