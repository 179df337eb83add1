// Points in time on the wire.
#pragma once

#include <google/protobuf/timestamp.pb.h>

#include <optional>

#include "internal/models/time.h"

namespace tester::transport {

// The Timestamp of t's instant (whole seconds since the epoch, negative before it, and
// nanoseconds 0..999999999); absent for an absent time. The offset does not matter.
std::optional<google::protobuf::Timestamp> AsTimestampP(const std::optional<models::Time>& t);

}  // namespace tester::transport
