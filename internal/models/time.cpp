#include "internal/models/time.h"

#include <cstdio>
#include <cstdlib>

namespace tester::models {

std::string FormatRFC3339(const Time& t) {
  using namespace std::chrono;
  // The offset is added in whole seconds: added in nanoseconds it overflows for instants
  // within a day of the ends of the range.
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  std::int64_t secs = t.instant.time_since_epoch().count() / kNanosPerSecond;
  std::int64_t nanos = t.instant.time_since_epoch().count() % kNanosPerSecond;
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --secs;
  }
  const sys_seconds local{seconds(secs + t.offsetSeconds)};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};

  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  std::string text(buf, static_cast<size_t>(n));

  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string digits(frac);
    while (digits.back() == '0') digits.pop_back();
    text += digits;
  }

  if (t.offsetSeconds == 0) {
    text += 'Z';
  } else {
    const int minutes = std::abs(t.offsetSeconds) / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", t.offsetSeconds < 0 ? '-' : '+', minutes / 60,
                      minutes % 60);
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace tester::models
