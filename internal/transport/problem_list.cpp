// ListProblems: pages of the problem list, and the tokens that lead from one page to the next.
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "internal/transport/problem_reply.h"
#include "internal/transport/server.h"

namespace tester::transport {
namespace {

// A page holds at most this many problems, and 50 when the caller asks for none.
constexpr std::int32_t kDefaultPageSize = 50;
constexpr std::int32_t kMaxPageSize = 1000;
// A page ends before its encoded problems pass this size, so that it stays well inside the
// 4 MiB that a client accepts by default; it always holds one problem.
constexpr std::size_t kMaxPageBytes = 3 << 20;

constexpr std::string_view kTokenPrefix = "after:";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

errors::Err badInput(std::string message) {
  return errors::TransportError(nullptr, errors::ErrValidationFailed, std::move(message));
}

std::string base64Url(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kBase64Url[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) out += kBase64Url[(bits << (6 - count)) & 0x3F];
  return out;
}

std::optional<std::string> unBase64Url(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const char* at = std::char_traits<char>::find(kBase64Url, 64, c);
    if (at == nullptr) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at - kBase64Url);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Leftover bits must be the zero padding of the last character.
  if (count >= 6 || (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return out;
}

// The token of a page that follows the problem lastId.
std::string pageToken(std::int32_t lastId) {
  return base64Url(std::string(kTokenPrefix) + std::to_string(lastId));
}

// The id after which the page of token begins; the validation error for a token that no
// page gave.
errors::Result<std::int64_t> parsePageToken(const std::string& token) {
  if (token.empty()) return {std::numeric_limits<std::int64_t>::min(), nullptr};
  const errors::Err bad = badInput("malformed page_token");
  auto text = unBase64Url(token);
  if (!text || !text->starts_with(kTokenPrefix)) return {0, bad};
  const std::string_view digits = std::string_view(*text).substr(kTokenPrefix.size());
  std::int32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Ids start at 1: a page never follows anything smaller.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || id < 1 ||
      pageToken(id) != token) {
    return {0, bad};
  }
  return {id, nullptr};
}

// The encoded size that one more problem adds to a ListProblemsResponse.
std::size_t encodedAsElement(const problem::v1::ReadProblemResponse::Problem& p) {
  return EncodedFieldBytes(p.ByteSizeLong());
}

}  // namespace

errors::Result<models::ProblemPageQuery> PageQueryOf(
    const problem::v1::ListProblemsRequest& request) {
  if (request.page_size() < 0) return {{}, badInput("page_size must not be negative")};
  auto [full, viewErr] = WantsDetails(request.view());
  if (viewErr) return {{}, viewErr};
  auto [after, tokenErr] = parsePageToken(request.page_token());
  if (tokenErr) return {{}, tokenErr};
  models::ProblemPageQuery query;
  query.AfterId = after;
  query.Limit =
      request.page_size() == 0 ? kDefaultPageSize : std::min(request.page_size(), kMaxPageSize);
  query.WithDetails = full;
  query.ByteBudget = kMaxPageBytes;
  return {query, nullptr};
}

errors::Err TesterServer::ListProblems(const Context& ctx,
                                       const problem::v1::ListProblemsRequest& request,
                                       problem::v1::ListProblemsResponse& response) {
  auto [query, queryErr] = PageQueryOf(request);
  if (queryErr) return queryErr;
  auto [page, err] = problemService_.ListProblems(ctx, query);
  if (err) return err;

  response.Clear();
  response.mutable_problems()->Reserve(static_cast<int>(page.Problems.size()));
  std::size_t bytes = 0;
  bool more = page.More;
  std::int32_t lastId = 0;
  for (models::ListedProblem& listed : page.Problems) {
    problem::v1::ReadProblemResponse::Problem* p = response.add_problems();
    FillProblem(std::move(listed.Fields), *p);
    if (listed.Details) FillDetails(*listed.Details, *p);
    const std::size_t size = encodedAsElement(*p);
    if (response.problems_size() > 1 && bytes + size > kMaxPageBytes) {
      response.mutable_problems()->RemoveLast();
      more = true;
      break;
    }
    bytes += size;
    lastId = p->id();
  }
  if (more && response.problems_size() > 0) response.set_next_page_token(pageToken(lastId));
  return nullptr;
}

}  // namespace tester::transport
