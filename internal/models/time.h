// A point in time together with the UTC offset it was given in.
//
// The database hands out timestamps with an offset; the instant is what matters for
// comparisons and the wire, the offset only for the RFC 3339 text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tester::models {

struct Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant{};
  // Seconds east of UTC.
  std::int32_t offsetSeconds = 0;

  friend bool operator==(const Time&, const Time&) = default;
};

// RFC 3339 text of t at its offset: fractional seconds only when not zero (at most nine
// digits, trailing zeros removed), then "Z" for a zero offset or "+hh:mm" / "-hh:mm".
std::string FormatRFC3339(const Time& t);

}  // namespace tester::models
