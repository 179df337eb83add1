// The GraphQL reader of the policy engine on any text, as an executable document and as a
// schema: a document from outside must never crash, hang or nest the stack past its bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/lib/rego/builtins/graphql/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tester::rego::bi::graphql::ParseQuery(text);
  (void)tester::rego::bi::graphql::ParseSchema(text);
  return 0;
}
