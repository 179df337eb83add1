// Default ceilings for the calls the service makes on behalf of an incoming call.
//
// An incoming call with a deadline passes it on to every call made for it, unchanged. One
// without a deadline would wait for ever on a peer that accepts and never answers; these
// wrappers give such a call's session lookup and conversion a deadline of their own. A
// ceiling of zero leaves the call unbounded.
//
// Thread-safe as the wrapped clients are.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/lib/context/context.h"
#include "internal/services/pandoc_client.h"
#include "internal/services/statement_converter.h"
#include "internal/transport/session_client.h"

namespace tester::bounds {

// ctx itself when it has a deadline (or ceiling is zero), else a child that ends after ceiling.
inline Context WithDefaultTimeout(const Context& ctx, std::chrono::milliseconds ceiling) {
  if (ceiling.count() <= 0 || ctx.Deadline()) return ctx;
  return ctx.WithDeadline(Context::Clock::now() + ceiling);
}

class BoundedSessionClient final : public transport::SessionClient {
 public:
  BoundedSessionClient(transport::SessionClient& inner, std::chrono::milliseconds ceiling)
      : inner_(inner), ceiling_(ceiling) {}

  errors::Result<session::v1::ReadSessionResponse> Read(
      const Context& ctx, const session::v1::ReadSessionRequest& request) override {
    return inner_.Read(WithDefaultTimeout(ctx, ceiling_), request);
  }

  void ReadAsync(const Context& ctx, const session::v1::ReadSessionRequest& request,
                 ReadDone done) override {
    inner_.ReadAsync(WithDefaultTimeout(ctx, ceiling_), request, std::move(done));
  }

 private:
  transport::SessionClient& inner_;
  const std::chrono::milliseconds ceiling_;
};

class BoundedPandocClient final : public services::PandocClient {
 public:
  BoundedPandocClient(services::PandocClient& inner, std::chrono::milliseconds ceiling)
      : inner_(inner), ceiling_(ceiling) {}

  errors::Result<std::string> ConvertLatexToHtml5(const Context& ctx,
                                                  std::string_view text) override {
    return inner_.ConvertLatexToHtml5(WithDefaultTimeout(ctx, ceiling_), text);
  }

 private:
  services::PandocClient& inner_;
  const std::chrono::milliseconds ceiling_;
};

// The Markdown conversions of packages, bounded like those of LaTeX.
class BoundedStatementConverter final : public services::StatementConverter {
 public:
  BoundedStatementConverter(services::StatementConverter& inner,
                            std::chrono::milliseconds ceiling)
      : inner_(inner), ceiling_(ceiling) {}

  errors::Result<std::string> ConvertMarkdownToHtml5(const Context& ctx,
                                                     std::string_view text) override {
    return inner_.ConvertMarkdownToHtml5(WithDefaultTimeout(ctx, ceiling_), text);
  }

 private:
  services::StatementConverter& inner_;
  const std::chrono::milliseconds ceiling_;
};

}  // namespace tester::bounds
