// The mapping of stored problems onto ReadProblemResponse.Problem, shared by the read and the
// list calls.
#include "internal/transport/problem_reply.h"

#include <string>

#include "internal/transport/timestamp.h"

namespace tester::transport {

std::optional<google::protobuf::Timestamp> AsTimestampP(const std::optional<models::Time>& t) {
  if (!t) return std::nullopt;
  using namespace std::chrono;
  const auto since = t->instant.time_since_epoch();
  const auto secs = floor<seconds>(since);
  google::protobuf::Timestamp ts;
  ts.set_seconds(secs.count());
  ts.set_nanos(static_cast<std::int32_t>(duration_cast<nanoseconds>(since - secs).count()));
  return ts;
}

void FillProblem(models::Problem stored, problem::v1::ReadProblemResponse::Problem& out) {
  // A field the stored problem lacks goes out as its proto3 default.
  out.set_id(stored.Id.value_or(0));
  if (stored.Name) out.set_name(std::move(*stored.Name));
  if (stored.Description) out.set_description(std::move(*stored.Description));
  out.set_time_limit(stored.TimeLimit.value_or(0));
  out.set_memory_limit(stored.MemoryLimit.value_or(0));
  if (auto created = AsTimestampP(stored.CreatedAt)) *out.mutable_created_at() = *created;
  if (auto updated = AsTimestampP(stored.UpdatedAt)) *out.mutable_updated_at() = *updated;
}

void FillDetails(const models::ProblemDetails& details,
                 problem::v1::ReadProblemResponse::Problem& out) {
  for (const models::TestGroupData& group : details.Groups) {
    auto* g = out.add_test_groups();
    g->set_testing_strategy(static_cast<problem::v1::TestingStrategy>(group.Ts.value()));
    g->set_test_amount(group.TestAmount);
  }
  out.set_test_data_size(details.TestDataSize);
  const std::size_t html = details.StatementHtml.size();
  if (html > 0 && out.ByteSizeLong() + EncodedFieldBytes(html) > kMaxFullViewBytes) {
    out.set_statement_html_omitted(true);
  } else {
    out.set_statement_html(details.StatementHtml);
  }
}

std::size_t EncodedFieldBytes(std::size_t size) {
  std::size_t varint = 1;
  for (std::size_t v = size; v >= 0x80; v >>= 7) ++varint;
  return 1 + varint + size;
}

errors::Result<bool> WantsDetails(problem::v1::ProblemView view) {
  switch (view) {
    case problem::v1::PROBLEM_VIEW_UNSPECIFIED:
    case problem::v1::PROBLEM_VIEW_BASIC:
      return {false, nullptr};
    case problem::v1::PROBLEM_VIEW_FULL:
      return {true, nullptr};
    default:
      return {false,
              errors::TransportError(nullptr, errors::ErrValidationFailed,
                                     "unknown view " + std::to_string(static_cast<int>(view)))};
  }
}

}  // namespace tester::transport
