#include "internal/transport/status.h"

#include <gtest/gtest.h>

#include "internal/lib/rpc/status_error.h"
#include "internal/models/models.h"

namespace tester::transport {
namespace {

using errors::Err;
using grpc::StatusCode;

TEST(ToGrpcErrorTest, FirstMatchingCodeOfTheTableDecides) {
  const Err notFound = errors::StorageError(nullptr, errors::ErrNotFound, "no rows in result set");
  struct Case {
    const char* name;
    Err err;
    StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"permission", errors::ServiceError(nullptr, errors::ErrNoPermission, "permission denied"),
       StatusCode::PERMISSION_DENIED, "permission error: permission denied"},
      {"not found keeps the server's message", notFound, StatusCode::NOT_FOUND,
       "not found error: no rows in result set"},
      {"bad input has no row of its own",
       errors::TransportError(nullptr, errors::ErrBadInput, "empty problem"), StatusCode::UNKNOWN,
       "bad input error: empty problem"},
      {"validation", models::Role(9).Valid(), StatusCode::INVALID_ARGUMENT,
       "validation error: bad role"},
      {"plain error", errors::New("EOF"), StatusCode::UNKNOWN, "EOF"},
      {"conflict", errors::StorageError(nullptr, errors::ErrConflict, "duplicate key"),
       StatusCode::FAILED_PRECONDITION, "conflict error: duplicate key"},
      {"table order beats depth",
       errors::TransportError(
           errors::ServiceError(nullptr, errors::ErrNoPermission, "permission denied"),
           errors::ErrBadInput, "can't receive problem"),
       StatusCode::PERMISSION_DENIED, "bad input error: can't receive problem"},
      {"outer code is not always first",
       errors::ServiceError(notFound, errors::ErrInternal, "wrapped"), StatusCode::INTERNAL,
       "internal error: wrapped"},
      {"inside a join", errors::Join({errors::New("rollback"), notFound}), StatusCode::NOT_FOUND,
       "rollback\nnot found error: no rows in result set"},
      {"unimplemented",
       errors::StorageError(nullptr, errors::ErrUnimplemented, "unimplemented error"),
       StatusCode::UNIMPLEMENTED, "unimplemented error: unimplemented error"},
      {"unauthenticated", errors::TransportError(nullptr, errors::ErrUnauthenticated, "x"),
       StatusCode::UNAUTHENTICATED, "unauthenticated error: x"},
      {"a status keeps its code",
       rpc::NewStatusError(StatusCode::UNIMPLEMENTED, "method ReadProblem not implemented"),
       StatusCode::UNIMPLEMENTED, "method ReadProblem not implemented"},
      {"deadline", errors::ServiceError(nullptr, errors::ErrDeadlineExceeded, "slow"),
       StatusCode::DEADLINE_EXCEEDED, "deadline error: slow"},
      {"external", errors::ServiceError(nullptr, errors::ErrExternal, "down"),
       StatusCode::UNAVAILABLE, "external error: down"},
      {"already exists", errors::StorageError(nullptr, errors::ErrAlreadyExists, "dup"),
       StatusCode::ALREADY_EXISTS, "already exists error: dup"},
      {"unknown",
       errors::StorageError(nullptr, errors::ErrUnknown, "unexpected error from postgres"),
       StatusCode::UNKNOWN, "unknown error: unexpected error from postgres"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = rpc::ToStatus(ToGrpcError(c.err));
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_TRUE(status.error_details().empty());
  }
  EXPECT_FALSE(ToGrpcError(nullptr));
}

// A failure that comes when the call has already ended answers as the end, whatever the
// failure (a conversion or a statement cut short by the deadline is the common one).
TEST(ToGrpcErrorTest, ACallThatHasEndedAnswersAsItsEnd) {
  const Err failure = errors::Wrap(ErrContextDeadlineExceeded, "POST http://pandoc/");
  const Err notFound = errors::StorageError(nullptr, errors::ErrNotFound, "no rows in result set");
  const Context past = Context().WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  auto [cancelled, cancel] = Context().WithCancel();
  cancel();
  const Context alive = Context().WithDeadline(Context::Clock::now() + std::chrono::hours(1));
  struct Case {
    const char* name;
    Err err;
    const Context& call;
    StatusCode code;
  };
  const Case cases[] = {
      {"deadline passed", failure, past, StatusCode::DEADLINE_EXCEEDED},
      {"deadline passed, any failure", notFound, past, StatusCode::DEADLINE_EXCEEDED},
      {"cancelled", failure, cancelled, StatusCode::CANCELLED},
      {"still running: the table decides", failure, alive, StatusCode::UNKNOWN},
      {"still running, not found", notFound, alive, StatusCode::NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = rpc::ToStatus(ToGrpcError(c.err, c.call));
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.err.Text());
  }
  EXPECT_FALSE(ToGrpcError(nullptr, past));
}

}  // namespace
}  // namespace tester::transport
