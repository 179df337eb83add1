// Result rows of a statement, and their mapping onto records by column name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "internal/models/time.h"
#include "internal/storage/pg/values.h"

struct pg_result;  // libpq's PGresult

namespace tester::storage::pg {

// The complete result of one statement (all rows are in memory), values in the form the
// statement asked for (text unless it ran with ResultFormat::Binary).
// Owns the libpq result; movable, not copyable.
class Rows {
 public:
  Rows() = default;
  explicit Rows(pg_result* res);

  int RowCount() const;
  int ColumnCount() const;
  std::string_view ColumnName(int col) const;
  // The value in the result's form; std::nullopt for NULL.
  std::optional<std::string_view> Value(int row, int col) const;
  // Rows changed by an INSERT, UPDATE or DELETE (0 for other statements).
  std::int64_t RowsAffected() const;
  // The command tag, e.g. "INSERT 0 1", "ROLLBACK".
  std::string_view CommandTag() const;

 private:
  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> res_;
};

// Maps the columns of a row onto the fields of a record R by column name. Every column of
// the row must be claimed by an entry, or the read fails; a NULL leaves its field absent; a
// value that does not fit its field (an integer beyond 32 bits, text that is no timestamp)
// fails the read. Build one per record type and reuse it: it is immutable once built and
// safe to share between threads.
template <class R>
class RowMapper {
 public:
  using Setter = std::function<errors::Err(R&, std::string_view)>;

  RowMapper& Int32(std::string column, std::optional<std::int32_t> R::*field) {
    return Custom(std::move(column), [field](R& r, std::string_view text) -> errors::Err {
      auto v = ParseInt32(text);
      if (!v.err) r.*field = v.value;
      return v.err;
    });
  }
  // A 32-bit integer column held as T (constructible from std::int32_t, e.g. a role).
  template <class T>
  RowMapper& Int32As(std::string column, std::optional<T> R::*field) {
    return Custom(std::move(column), [field](R& r, std::string_view text) -> errors::Err {
      auto v = ParseInt32(text);
      if (!v.err) r.*field = T(v.value);
      return v.err;
    });
  }
  RowMapper& Text(std::string column, std::optional<std::string> R::*field) {
    return Custom(std::move(column), [field](R& r, std::string_view text) -> errors::Err {
      r.*field = std::string(text);
      return nullptr;
    });
  }
  RowMapper& Timestamp(std::string column, std::optional<models::Time> R::*field) {
    return Custom(std::move(column), [field](R& r, std::string_view text) -> errors::Err {
      auto v = ParseTimestamp(text);
      if (!v.err) r.*field = v.value;
      return v.err;
    });
  }
  RowMapper& Custom(std::string column, Setter set) {
    entries_.push_back({std::move(column), std::move(set)});
    return *this;
  }

  // The record made from row `row` of rows.
  errors::Result<R> Scan(const Rows& rows, int row = 0) const {
    if (row < 0 || row >= rows.RowCount()) return {R{}, errors::New("pg: no row to scan")};
    R out{};
    for (int c = 0; c < rows.ColumnCount(); ++c) {
      const std::string_view name = rows.ColumnName(c);
      const Entry* entry = nullptr;
      for (const Entry& e : entries_) {
        if (e.column == name) {
          entry = &e;
          break;
        }
      }
      if (entry == nullptr) {
        return {R{}, errors::New("pg: no field for column \"" + std::string(name) + "\"")};
      }
      const auto value = rows.Value(row, c);
      if (!value) continue;
      if (auto err = entry->set(out, *value)) {
        return {R{}, errors::Wrap(err, "pg: column \"" + std::string(name) + "\"")};
      }
    }
    return {std::move(out), nullptr};
  }

 private:
  struct Entry {
    std::string column;
    Setter set;
  };
  std::vector<Entry> entries_;
};

}  // namespace tester::storage::pg
