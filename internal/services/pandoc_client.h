// What the service layer needs of the document converter. Safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"

namespace tester::services {

class PandocClient {
 public:
  virtual ~PandocClient() = default;

  // The LaTeX text converted to HTML5; a plain (not layered) error when conversion fails.
  virtual errors::Result<std::string> ConvertLatexToHtml5(const Context& ctx,
                                                          std::string_view text) = 0;
};

}  // namespace tester::services
