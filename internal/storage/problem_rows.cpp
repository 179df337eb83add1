#include "internal/storage/problem_rows.h"

#include <string>

#include "internal/storage/pg/values.h"

namespace tester::storage {

// "1:3,2:0" into groups.
errors::Result<std::vector<models::TestGroupData>> ParseGroups(std::string_view text) {
  std::vector<models::TestGroupData> groups;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return {{}, errors::New("pg: bad group list")};
    auto ts = pg::ParseInt32(item.substr(0, colon));
    auto amount = pg::ParseInt32(item.substr(colon + 1));
    if (ts.err || amount.err) return {{}, errors::New("pg: bad group list")};
    groups.push_back({models::TestingStrategy(ts.value), amount.value});
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return {std::move(groups), nullptr};
}

// html, size, groups at columns col, col+1, col+2.
errors::Result<models::ProblemDetails> ScanDetails(const pg::Rows& rows, int row, int col) {
  models::ProblemDetails details;
  if (auto html = rows.Value(row, col)) details.StatementHtml = std::string(*html);
  if (auto size = rows.Value(row, col + 1)) {
    auto v = pg::ParseInt64(*size);
    if (v.err) return {{}, v.err};
    details.TestDataSize = v.value;
  }
  if (auto groups = rows.Value(row, col + 2)) {
    auto v = ParseGroups(*groups);
    if (v.err) return {{}, v.err};
    details.Groups = std::move(v.value);
  }
  return {std::move(details), nullptr};
}

// The seven columns of a problem, in table order, from column 0.
errors::Result<models::Problem> ScanProblem(const pg::Rows& rows, int row) {
  models::Problem p;
  auto int32 = [&](int col, std::optional<std::int32_t>& field) -> errors::Err {
    auto text = rows.Value(row, col);
    if (!text) return nullptr;
    auto v = pg::ParseInt32(*text);
    if (!v.err) field = v.value;
    return v.err;
  };
  auto text = [&](int col, std::optional<std::string>& field) {
    if (auto v = rows.Value(row, col)) field = std::string(*v);
  };
  auto time = [&](int col, std::optional<models::Time>& field) -> errors::Err {
    auto t = rows.Value(row, col);
    if (!t) return nullptr;
    auto v = pg::ParseTimestamp(*t);
    if (!v.err) field = v.value;
    return v.err;
  };
  text(1, p.Name);
  text(2, p.Description);
  errors::Err err = errors::Join({int32(0, p.Id), int32(3, p.TimeLimit), int32(4, p.MemoryLimit),
                                  time(5, p.CreatedAt), time(6, p.UpdatedAt)});
  if (err) return {{}, err};
  return {std::move(p), nullptr};
}

}  // namespace tester::storage
