// What the revision service needs of the document converter beyond LaTeX: the Markdown
// statements of packages. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"

namespace tester::services {

class StatementConverter {
 public:
  virtual ~StatementConverter() = default;

  // The Markdown text converted to HTML5; a plain (not layered) error when conversion fails.
  virtual errors::Result<std::string> ConvertMarkdownToHtml5(const Context& ctx,
                                                             std::string_view text) = 0;
};

}  // namespace tester::services
