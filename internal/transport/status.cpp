#include "internal/transport/status.h"

#include <array>
#include <utility>

#include "internal/lib/rpc/status_error.h"

namespace tester::transport {

errors::Err ToGrpcError(const errors::Err& err) {
  if (!err) return nullptr;
  // An error that already is a status (such as a method's base answer) keeps it.
  if (dynamic_cast<const rpc::StatusError*>(err.get()) != nullptr) return err;
  using grpc::StatusCode;
  // Asked in this order; the first code found anywhere in the tree decides.
  static constexpr std::array<std::pair<errors::Code, StatusCode>, 11> kTable{{
      {errors::ErrValidationFailed, StatusCode::INVALID_ARGUMENT},
      {errors::ErrInternal, StatusCode::INTERNAL},
      {errors::ErrExternal, StatusCode::UNAVAILABLE},
      {errors::ErrNoPermission, StatusCode::PERMISSION_DENIED},
      {errors::ErrUnknown, StatusCode::UNKNOWN},
      {errors::ErrDeadlineExceeded, StatusCode::DEADLINE_EXCEEDED},
      {errors::ErrNotFound, StatusCode::NOT_FOUND},
      {errors::ErrAlreadyExists, StatusCode::ALREADY_EXISTS},
      {errors::ErrConflict, StatusCode::FAILED_PRECONDITION},
      {errors::ErrUnimplemented, StatusCode::UNIMPLEMENTED},
      {errors::ErrUnauthenticated, StatusCode::UNAUTHENTICATED},
  }};
  for (const auto& [code, status] : kTable) {
    if (errors::Is(err, code)) return rpc::NewStatusError(status, err.Text());
  }
  return rpc::NewStatusError(StatusCode::UNKNOWN, err.Text());
}

errors::Err ToGrpcError(const errors::Err& err, const Context& call) {
  if (!err) return nullptr;
  if (errors::Err ended = call.Err()) {
    const bool cancelled = errors::Is(ended, ErrCanceled);
    return rpc::NewStatusError(
        cancelled ? grpc::StatusCode::CANCELLED : grpc::StatusCode::DEADLINE_EXCEEDED, err.Text());
  }
  return ToGrpcError(err);
}

}  // namespace tester::transport
