// Time zones from the system's TZif files (RFC 8536).
#include "internal/lib/rego/builtins/tzif.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

namespace tester::rego::bi {

namespace {

std::int64_t ReadBe(const std::string& d, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i)
    v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  if (n == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

}  // namespace

bool ParseTzif(const std::string& d, Zone* z) {
  auto counts = [&](std::size_t at, std::int64_t c[6]) {
    if (d.size() < at + 44 || d.compare(at, 4, "TZif") != 0) return false;
    for (int i = 0; i < 6; ++i) {
      // Counts are unsigned 32-bit; one with the top bit set is no real file's.
      c[i] = ReadBe(d, at + 20 + static_cast<std::size_t>(i) * 4, 4);
      if (c[i] < 0) return false;
    }
    return true;
  };
  std::int64_t c[6];
  if (!counts(0, c)) return false;
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  std::size_t at = 44;
  int timeSize = 4;
  if (d[4] >= '2') {
    // Skip the 32-bit block; use the 64-bit one that follows.
    at += static_cast<std::size_t>(c[3] * 5 + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0]);
    if (!counts(at, c)) return false;
    at += 44;
    timeSize = 8;
  }
  std::size_t need = at + static_cast<std::size_t>(c[3] * (timeSize + 1) + c[4] * 6 + c[5]);
  if (d.size() < need || c[4] <= 0) return false;
  for (std::int64_t i = 0; i < c[3]; ++i)
    z->transitions.push_back(ReadBe(d, at + static_cast<std::size_t>(i * timeSize), timeSize));
  at += static_cast<std::size_t>(c[3] * timeSize);
  for (std::int64_t i = 0; i < c[3]; ++i)
    z->types.push_back(static_cast<std::uint8_t>(d[at + static_cast<std::size_t>(i)]));
  at += static_cast<std::size_t>(c[3]);
  std::size_t abbrAt = at + static_cast<std::size_t>(c[4] * 6);
  for (std::int64_t i = 0; i < c[4]; ++i) {
    std::size_t t = at + static_cast<std::size_t>(i * 6);
    auto off = static_cast<std::int32_t>(ReadBe(d, t, 4));
    std::size_t ai = abbrAt + static_cast<unsigned char>(d[t + 5]);
    std::string abbr;
    while (ai < d.size() && d[ai] != '\0' && ai < abbrAt + static_cast<std::size_t>(c[5]))
      abbr += d[ai++];
    z->infos.emplace_back(off, abbr);
  }
  for (std::uint8_t t : z->types) {
    if (t >= z->infos.size()) return false;
  }
  return true;
}

bool ZoneOffset(const std::string& name, std::int64_t utcSec, std::int32_t* offset,
                std::string* abbr) {
  if (name.empty() || name == "UTC") {
    *offset = 0;
    *abbr = "UTC";
    return true;
  }
  if (name.find("..") != std::string::npos || name[0] == '/') return false;
  thread_local std::map<std::string, std::shared_ptr<Zone>> zones;
  auto it = zones.find(name);
  if (it == zones.end()) {
    std::string path = name == "Local" ? "/etc/localtime" : "/usr/share/zoneinfo/" + name;
    std::shared_ptr<Zone> z;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      std::string data;
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
      std::fclose(f);
      auto parsed = std::make_shared<Zone>();
      if (ParseTzif(data, parsed.get())) z = parsed;
    }
    it = zones.emplace(name, z).first;
  }
  if (!it->second) return false;
  const auto& [off, ab] = ZoneInfoAt(*it->second, utcSec);
  *offset = off;
  *abbr = ab;
  return true;
}

const std::pair<std::int32_t, std::string>& ZoneInfoAt(const Zone& z, std::int64_t utcSec) {
  std::size_t type = 0;
  auto pos = std::upper_bound(z.transitions.begin(), z.transitions.end(), utcSec);
  if (pos != z.transitions.begin())
    type = z.types[static_cast<std::size_t>(pos - z.transitions.begin()) - 1];
  return z.infos[type];
}

}  // namespace tester::rego::bi
