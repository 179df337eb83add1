// Rewriting of "?" placeholders into PostgreSQL's numbered form.
#pragma once

#include <string>
#include <string_view>

namespace tester::storage::pg {

struct Rewritten {
  std::string sql;
  int params = 0;  // how many placeholders were found
};

// The n-th "?" becomes "$n". A "?" inside a quoted literal ('...', E'...' with backslash
// escapes, dollar-quoted $tag$...$tag$), a quoted identifier ("...") or a comment (-- and
// nested /* */) is left alone. An unterminated literal or comment runs to the end of the
// text; the server reports it.
Rewritten RewritePlaceholders(std::string_view sql);

}  // namespace tester::storage::pg
