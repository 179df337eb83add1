#include "internal/storage/pg/placeholders.h"

namespace tester::storage::pg {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// If a dollar-quote tag ($$ or $tag$) starts at i, its length; 0 otherwise.
size_t DollarTagLength(std::string_view sql, size_t i) {
  size_t j = i + 1;
  if (j < sql.size() && IsDigit(sql[j])) return 0;  // $1
  while (j < sql.size() && IsIdentChar(sql[j])) ++j;
  if (j < sql.size() && sql[j] == '$') return j - i + 1;
  return 0;
}

}  // namespace

Rewritten RewritePlaceholders(std::string_view sql) {
  Rewritten out;
  out.sql.reserve(sql.size() + 8);
  size_t i = 0;
  auto copyUntil = [&](size_t end) {
    out.sql.append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == '?') {
      out.sql += '$';
      out.sql += std::to_string(++out.params);
      ++i;
    } else if (c == '\'' || c == '"') {
      // 'it''s' and "a""b": a doubled quote stays inside. E'..' also knows backslashes.
      const bool backslashes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                               (i < 2 || !IsIdentChar(sql[i - 2]));
      size_t j = i + 1;
      while (j < sql.size()) {
        if (backslashes && sql[j] == '\\') {
          j += 2;
          continue;
        }
        if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      copyUntil(std::min(j, sql.size()));
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      const size_t nl = sql.find('\n', i);
      copyUntil(nl == std::string_view::npos ? sql.size() : nl);
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      int depth = 0;
      size_t j = i;
      while (j < sql.size()) {
        if (sql.compare(j, 2, "/*") == 0) {
          ++depth;
          j += 2;
        } else if (sql.compare(j, 2, "*/") == 0) {
          j += 2;
          if (--depth == 0) break;
        } else {
          ++j;
        }
      }
      copyUntil(std::min(j, sql.size()));
    } else if (c == '$' && (i == 0 || !IsIdentChar(sql[i - 1]))) {
      const size_t tag = DollarTagLength(sql, i);
      if (tag == 0) {
        copyUntil(i + 1);
        continue;
      }
      const size_t close = sql.find(sql.substr(i, tag), i + tag);
      copyUntil(close == std::string_view::npos ? sql.size() : close + tag);
    } else if (IsIdentChar(c)) {
      // Whole words at once, so that a '$' inside an identifier (a$b) is not a dollar quote.
      size_t j = i;
      while (j < sql.size() && (IsIdentChar(sql[j]) || sql[j] == '$')) ++j;
      copyUntil(j);
    } else {
      copyUntil(i + 1);
    }
  }
  return out;
}

}  // namespace tester::storage::pg
