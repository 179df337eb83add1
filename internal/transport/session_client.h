// What the transport needs of the session service. Safe for concurrent use.
#pragma once

#include <functional>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "proto/session/v1/session.pb.h"

namespace tester::transport {

class SessionClient {
 public:
  using ReadResult = errors::Result<session::v1::ReadSessionResponse>;
  using ReadDone = std::function<void(ReadResult)>;

  virtual ~SessionClient() = default;

  // The session behind request.token(); any error means the caller has no usable session.
  virtual ReadResult Read(const Context& ctx, const session::v1::ReadSessionRequest& request) = 0;

  // The same lookup without waiting for it: done gets Read's result, once, on whichever
  // thread the answer arrives (on this one when the lookup ends before it starts). ctx
  // must stay usable until then. This default waits for Read on the calling thread.
  virtual void ReadAsync(const Context& ctx, const session::v1::ReadSessionRequest& request,
                         ReadDone done) {
    done(Read(ctx, request));
  }
};

}  // namespace tester::transport
