// The one place where errors become gRPC statuses.
#pragma once

#include "internal/lib/errors/errors.h"

namespace tester::transport {

// None for none. Otherwise a status error whose code is chosen by the first code of the
// translation table that occurs anywhere in err's tree (Unknown when none does), and whose
// message is err's own text. An error that is itself a status error is given unchanged.
errors::Err ToGrpcError(const errors::Err& err);

}  // namespace tester::transport
