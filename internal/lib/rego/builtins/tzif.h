// Time zones: the TZif files of the system's zone database (RFC 8536, versions 1 to 4),
// read into the transitions between UTC offsets.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tester::rego::bi {

// A zone's offsets: transitions (UTC seconds, ascending) and the local-time type that
// each starts; before the first transition, the first type applies.
struct Zone {
  std::vector<std::int64_t> transitions;                    // UTC seconds
  std::vector<std::uint8_t> types;                          // per transition
  std::vector<std::pair<std::int32_t, std::string>> infos;  // offset, abbreviation
};

// Reads a TZif file's data: the 64-bit block of version 2 and later files, the 32-bit block
// of version 1 files. False when the data is truncated, has no local-time types, or a
// transition names a type that does not exist.
bool ParseTzif(const std::string& data, Zone* z);

// The offset from UTC (seconds east) and abbreviation in effect at a UTC instant, for a
// zone that ParseTzif accepted.
const std::pair<std::int32_t, std::string>& ZoneInfoAt(const Zone& z, std::int64_t utcSec);

// The offset from UTC (seconds) and abbreviation of the named zone ("Europe/Paris", "UTC",
// "" for UTC, "Local" for /etc/localtime) at a UTC instant; false for an unknown zone or
// an unreadable file. Zones are read once per thread, so that no lock is needed.
bool ZoneOffset(const std::string& name, std::int64_t utcSec, std::int32_t* offset,
                std::string* abbr);

}  // namespace tester::rego::bi
