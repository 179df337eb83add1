// Go's time layouts: time text parsed and formatted the way Go's time package does, with
// its reference time "Mon Jan 2 15:04:05 MST 2006" as the layout language, and RFC 3339.
#pragma once

#include <cstdint>
#include <string>

namespace tester::rego::bi {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d);

// Parses v against a Go layout (or a named one such as "RFC3339") into nanoseconds since
// the epoch. Returns "" on success, else the reason.
std::string ParseGoLayout(std::string layout, const std::string& v, std::int64_t* ns);

// Formats a wall clock (nanoseconds since the epoch in the zone's local time) with a Go
// layout; offset (seconds east of UTC) and abbr are the zone's, for the zone verbs.
std::string FormatGoLayout(std::string layout, std::int64_t wallNs, std::int32_t offset,
                           const std::string& abbr);

// Parses RFC 3339 text ("2006-01-02T15:04:05.999999999Z07:00") into nanoseconds since the
// epoch; false when it is not RFC 3339 or outside the range (then *ns is clamped).
bool ParseRfc3339(const std::string& s, std::int64_t* ns);

}  // namespace tester::rego::bi
