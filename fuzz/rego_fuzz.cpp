// Fuzz target for the Rego engine: the input is a module's text. It is parsed and compiled
// with a fixed query; when that succeeds, the query is evaluated against a small fixed
// input under a short deadline, so that a policy that runs long ends with the context's
// error instead of counting as a hang. Parse, compile and evaluation errors are ordinary
// outcomes; crashes, sanitizer reports and results that cannot be printed are findings.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/rego/rego.h"

namespace {

namespace rego = tester::rego;

// The query reads every rule of every package, so that each rule of the module is evaluated.
constexpr char kQuery[] = "x = data";

constexpr char kInput[] = R"({
  "user": {"user_id": 7, "role": 2, "updated_at": "2024-05-06T07:08:09.5+02:00"},
  "action": "update",
  "items": [1, 2.5, "three", null, true, {"k": [4]}],
  "text": "Grüße, 世界"
})";

const rego::Value& Input() {
  static const rego::Value input = [] {
    auto [value, err] = rego::ParseJson(kInput);
    if (err) {
      std::fprintf(stderr, "fixed input: %s\n", err.Text().c_str());
      std::abort();
    }
    return value;
  }();
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size > 4096) return -1;  // bounds the work per input
  std::string text(reinterpret_cast<const char*>(data), size);

  auto [query, err] = rego::Prepare({{"fuzz.rego", std::move(text)}}, kQuery);
  if (err) {
    (void)err.Text();
    return 0;
  }
  if (!query.valid()) {
    std::fprintf(stderr, "Prepare gave neither a query nor an error\n");
    std::abort();
  }

  const tester::Context ctx = tester::Context().WithDeadline(tester::Context::Clock::now() +
                                                             std::chrono::milliseconds(100));
  rego::EvalOptions options;
  options.nowNs = 1'700'000'000'000'000'000;  // fixed, so that runs repeat
  auto [results, evalErr] = query.Eval(ctx, Input(), options);
  if (evalErr) {
    (void)evalErr.Text();
    return 0;
  }
  for (const rego::Bindings& b : results) {
    for (const auto& [name, value] : b.vars) {
      (void)value.ToJson();
      (void)value.ToString();
    }
  }
  return 0;
}
