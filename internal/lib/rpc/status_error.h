// gRPC statuses as error values, and the call context of an incoming gRPC call.
//
// Thread-safe: everything here is stateless or works on values.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"

namespace tester::rpc {

// An error that carries a gRPC status code and message.
class StatusError final : public errors::ErrorValue {
 public:
  StatusError(grpc::StatusCode code, std::string message)
      : code_(code), message_(std::move(message)) {}

  grpc::StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  // "rpc error: code = <Name> desc = <message>".
  std::string Text() const override;

 private:
  grpc::StatusCode code_;
  std::string message_;
};

errors::Err NewStatusError(grpc::StatusCode code, std::string message);
// No error for an OK status.
errors::Err FromStatus(const grpc::Status& status);
// The status to send for err: OK for none, a status error's own status, Unknown with the
// error's text for anything else.
grpc::Status ToStatus(const errors::Err& err);
// The canonical name of a code ("PermissionDenied", "Unknown", ...).
std::string_view CodeName(grpc::StatusCode code);

// The context of an incoming call: its deadline, its cancellation, and the server context
// itself (for metadata and for outgoing calls made on its behalf).
Context FromServerContext(grpc::ServerContextBase* serverContext);
// The same, and in *end what to call once the call is answered: from then on the context
// (and every context made from it) reads as cancelled and never asks the server context,
// which gRPC may free, again; for work that may outlive the call's answer.
Context FromServerContext(grpc::ServerContextBase* serverContext, std::function<void()>* end);
// The server context of the incoming call that ctx belongs to, if any.
grpc::ServerContextBase* ServerContextOf(const Context& ctx);
// A client context for an outgoing call made under ctx: it carries the incoming call's
// deadline and cancellation, or ctx's own deadline when ctx has no incoming call.
std::unique_ptr<grpc::ClientContext> NewClientContext(const Context& ctx);

}  // namespace tester::rpc
