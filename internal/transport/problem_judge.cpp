// The calls of problem.v1.ProblemService that a judge needs: UpdateProblem, ListProblems and
// ReadProblemTests, and the FULL view of a problem.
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
  const std::size_t size = p.ByteSizeLong();
  std::size_t varint = 1;
  for (std::size_t v = size; v >= 0x80; v >>= 7) ++varint;
  return 1 + varint + size;
}

}  // namespace

void FillDetails(const models::ProblemDetails& details,
                 problem::v1::ReadProblemResponse::Problem& out) {
  for (const models::TestGroupData& group : details.Groups) {
    auto* g = out.add_test_groups();
    g->set_testing_strategy(static_cast<problem::v1::TestingStrategy>(group.Ts.value()));
    g->set_test_amount(group.TestAmount);
  }
  out.set_test_data_size(details.TestDataSize);
  // The HTML's field: a tag, the length's varint and the bytes.
  const std::size_t html = details.StatementHtml.size();
  std::size_t varint = 1;
  for (std::size_t v = html; v >= 0x80; v >>= 7) ++varint;
  if (html > 0 && out.ByteSizeLong() + 1 + varint + html > kMaxFullViewBytes) {
    out.set_statement_html_omitted(true);
  } else {
    out.set_statement_html(details.StatementHtml);
  }
}

errors::Result<bool> WantsDetails(problem::v1::ProblemView view) {
  switch (view) {
    case problem::v1::PROBLEM_VIEW_UNSPECIFIED:
    case problem::v1::PROBLEM_VIEW_BASIC:
      return {false, nullptr};
    case problem::v1::PROBLEM_VIEW_FULL:
      return {true, nullptr};
    default:
      return {false, badInput("unknown view " + std::to_string(static_cast<int>(view)))};
  }
}

errors::Result<google::protobuf::Empty> TesterServer::UpdateProblem(
    const Context& ctx, const problem::v1::UpdateProblemRequest& request) {
  const models::Problem problem{
      .Id = request.id(),
      .Name = request.name(),
      .Description = request.description(),
      .TimeLimit = request.time_limit(),
      .MemoryLimit = request.memory_limit(),
      .CreatedAt = std::nullopt,
      .UpdatedAt = std::nullopt,
  };
  if (errors::Err err = problemService_.UpdateProblem(ctx, problem)) return {{}, err};
  return {google::protobuf::Empty(), nullptr};
}

errors::Result<problem::v1::ListProblemsResponse> TesterServer::ListProblems(
    const Context& ctx, const problem::v1::ListProblemsRequest& request) {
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
  auto [page, err] = problemService_.ListProblems(ctx, query);
  if (err) return {{}, err};

  problem::v1::ListProblemsResponse response;
  std::size_t bytes = 0;
  bool more = page.More;
  std::int32_t lastId = 0;
  for (const models::ListedProblem& listed : page.Problems) {
    problem::v1::ReadProblemResponse::Problem p;
    FillProblem(listed.Fields, p);
    if (listed.Details) FillDetails(*listed.Details, p);
    const std::size_t size = encodedAsElement(p);
    if (response.problems_size() > 0 && bytes + size > kMaxPageBytes) {
      more = true;
      break;
    }
    bytes += size;
    lastId = p.id();
    *response.add_problems() = std::move(p);
  }
  if (more && response.problems_size() > 0) response.set_next_page_token(pageToken(lastId));
  return {std::move(response), nullptr};
}

errors::Err TesterServer::ReadProblemTests(
    const problem::v1::ReadProblemTestsRequest& request,
    problem::v1::ProblemService_ReadProblemTestsServer& stream) {
  const Context& ctx = stream.Context();
  auto [reader, err] = problemService_.ReadProblemTests(ctx, request.id());
  if (err) return err;
  problem::v1::ReadProblemTestsResponse message;
  for (;;) {
    // One piece at a time: the next is read only once the transport has taken the last.
    auto [piece, readErr] = reader->Next(ctx);
    if (readErr) return readErr;
    if (!piece) return nullptr;
    message.set_chunk(std::move(*piece));
    if (errors::Err sendErr = stream.Send(message)) return sendErr;
  }
}

errors::Err TesterServer::ReadProblemStatement(
    const problem::v1::ReadProblemStatementRequest& request,
    problem::v1::ProblemService_ReadProblemStatementServer& stream) {
  const Context& ctx = stream.Context();
  auto [html, err] = problemService_.ReadProblemStatement(ctx, request.id());
  if (err) return err;
  problem::v1::ReadProblemStatementResponse message;
  for (std::size_t at = 0; at < html.size(); at += models::kTestDataChunkBytes) {
    message.set_chunk(html.substr(at, models::kTestDataChunkBytes));
    if (errors::Err sendErr = stream.Send(message)) return sendErr;
  }
  return nullptr;
}

}  // namespace tester::transport
