// The HTTP client of the Pandoc conversion server.
//
// Every conversion is one POST of the JSON object {"text", "from", "to"} to the configured
// address, taken whole (nothing is appended to it). A 200 answer's body is the converted
// text, unchanged; any other answer, a failed exchange, or a call that is cancelled or
// runs past its deadline gives a plain (not layered) error and no text. Cancellation ends
// the exchange within a few tens of milliseconds. An answer whose body passes the client's
// limit (PANDOC_MAX_ANSWER) fails the conversion: the rest is not read, the connection is
// dropped.
//
// Thread-safe: one client serves every call. It keeps a small pool of libcurl handles,
// each with its own connection cache, so that connections to the server are reused.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/lib/sync/mutex.h"
#include "internal/services/pandoc_client.h"
#include "internal/services/statement_converter.h"

struct curl_slist;

namespace tester::pandoc {

// The largest answer body kept when none is configured.
inline constexpr std::size_t kDefaultMaxAnswerBytes = 4 << 20;

// The limit as PANDOC_MAX_ANSWER gives it: a whole number of bytes, at least 1, optionally
// with the suffix "KiB" or "MiB" (the setting's default is "4MiB"); empty is refused, as for
// every other count setting.
errors::Result<std::size_t> ParseMaxAnswer(std::string_view text);

class PandocClient final : public services::PandocClient, public services::StatementConverter {
 public:
  // address is the server's URL, http or https. An address that is not such a URL does not
  // fail here: every conversion gives the error instead. An answer body of more than
  // maxAnswerBytes fails its conversion.
  explicit PandocClient(std::string address, std::size_t maxAnswerBytes = kDefaultMaxAnswerBytes);
  ~PandocClient() override;

  PandocClient(const PandocClient&) = delete;
  PandocClient& operator=(const PandocClient&) = delete;

  // convert(ctx, text, "latex", "html5").
  errors::Result<std::string> ConvertLatexToHtml5(const Context& ctx,
                                                  std::string_view text) override;
  // convert(ctx, text, "markdown", "html5").
  errors::Result<std::string> ConvertMarkdownToHtml5(const Context& ctx,
                                                     std::string_view text) override;

 private:
  struct Handle;
  class Lease;

  errors::Result<std::string> convert(const Context& ctx, std::string_view text,
                                      std::string_view from, std::string_view to);
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> handle);

  const std::string address_;
  const std::size_t maxAnswerBytes_;
  // Set at construction when the address is unusable or libcurl failed to start.
  errors::Err setupErr_;
  // The request headers, shared read-only by every handle.
  curl_slist* headers_ = nullptr;

  sync::Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ TESTER_GUARDED_BY(mu_);
};

std::unique_ptr<PandocClient> NewPandocClient(std::string address,
                                              std::size_t maxAnswerBytes = kDefaultMaxAnswerBytes);

}  // namespace tester::pandoc
