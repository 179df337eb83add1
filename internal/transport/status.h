// The one place where errors become gRPC statuses.
#pragma once

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"

namespace tester::transport {

// None for none. Otherwise a status error whose code is chosen by the first code of the
// translation table that occurs anywhere in err's tree (Unknown when none does), and whose
// message is err's own text. An error that is itself a status error is given unchanged.
errors::Err ToGrpcError(const errors::Err& err);

// As above for the failure of the call whose context is call, except that a call that has
// ended by then (its deadline passed, or it was cancelled) is answered DEADLINE_EXCEEDED or
// CANCELLED, with err's text: what its caller sees anyway whenever its own end reaches it
// before the answer does.
errors::Err ToGrpcError(const errors::Err& err, const Context& call);

}  // namespace tester::transport
