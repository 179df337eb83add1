// What the transport needs of the session service. Safe for concurrent use.
#pragma once

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "proto/session/v1/session.pb.h"

namespace tester::transport {

class SessionClient {
 public:
  virtual ~SessionClient() = default;

  // The session behind request.token(); any error means the caller has no usable session.
  virtual errors::Result<session::v1::ReadSessionResponse> Read(
      const Context& ctx, const session::v1::ReadSessionRequest& request) = 0;
};

}  // namespace tester::transport
