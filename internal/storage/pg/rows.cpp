#include "internal/storage/pg/rows.h"

#include <libpq-fe.h>

#include <charconv>

namespace tester::storage::pg {

void Rows::Clear::operator()(pg_result* r) const { PQclear(r); }

Rows::Rows(pg_result* res) : res_(res) {}

int Rows::RowCount() const { return res_ ? PQntuples(res_.get()) : 0; }

int Rows::ColumnCount() const { return res_ ? PQnfields(res_.get()) : 0; }

std::string_view Rows::ColumnName(int col) const {
  const char* name = res_ ? PQfname(res_.get(), col) : nullptr;
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::optional<std::string_view> Rows::Value(int row, int col) const {
  if (!res_ || PQgetisnull(res_.get(), row, col) != 0) return std::nullopt;
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          static_cast<size_t>(PQgetlength(res_.get(), row, col)));
}

std::int64_t Rows::RowsAffected() const {
  if (!res_) return 0;
  const std::string_view tuples = PQcmdTuples(res_.get());
  std::int64_t n = 0;
  std::from_chars(tuples.data(), tuples.data() + tuples.size(), n);
  return n;
}

std::string_view Rows::CommandTag() const {
  return res_ ? std::string_view(PQcmdStatus(res_.get())) : std::string_view();
}

}  // namespace tester::storage::pg
