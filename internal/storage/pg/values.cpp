#include "internal/storage/pg/values.h"

#include <charconv>
#include <chrono>
#include <limits>

namespace tester::storage::pg {
namespace {

errors::Err BadValue(std::string_view what, std::string_view text) {
  return errors::New("pg: cannot read \"" + std::string(text) + "\" as " + std::string(what));
}

// Reads exactly n digits at text[pos...]; -1 if they are not all digits.
int Digits(std::string_view text, size_t pos, size_t n) {
  if (pos + n > text.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

Arg::Arg(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  text_ = ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}

errors::Result<std::int64_t> ParseInt64(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return {0, errors::New("pg: value " + std::string(text) + " is out of range for int64")};
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return {0, BadValue("an integer", text)};
  }
  return {v, nullptr};
}

errors::Result<std::int32_t> ParseInt32(std::string_view text) {
  auto wide = ParseInt64(text);
  if (wide.err) return {0, wide.err};
  if (wide.value < std::numeric_limits<std::int32_t>::min() ||
      wide.value > std::numeric_limits<std::int32_t>::max()) {
    return {0, errors::New("pg: value " + std::string(text) + " is out of range for int32")};
  }
  return {static_cast<std::int32_t>(wide.value), nullptr};
}

errors::Result<models::Time> ParseTimestamp(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return errors::Result<models::Time>{{}, BadValue("a timestamp", text)}; };

  // Year: four or more digits.
  size_t pos = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  if (pos < 4 || pos > 7) return bad();
  const int yearValue = Digits(text, 0, pos);
  // std::chrono::year holds -32767 to 32767 and would wrap a larger year silently; anything
  // past 9999 lies beyond what the record holds anyway (checked below).
  if (yearValue > 9999) return bad();
  if (pos + 6 > text.size() || text[pos] != '-' || text[pos + 3] != '-') return bad();
  const int month = Digits(text, pos + 1, 2);
  const int day = Digits(text, pos + 4, 2);
  if (month < 0 || day < 0) return bad();
  const year_month_day ymd{year(yearValue), std::chrono::month(static_cast<unsigned>(month)),
                           std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return bad();
  pos += 6;

  nanoseconds sinceMidnight{0};
  if (pos < text.size() && (text[pos] == ' ' || text[pos] == 'T')) {
    const int h = Digits(text, pos + 1, 2);
    if (h < 0 || pos + 9 > text.size() || text[pos + 3] != ':' || text[pos + 6] != ':') {
      return bad();
    }
    const int m = Digits(text, pos + 4, 2);
    const int s = Digits(text, pos + 7, 2);
    // 24:00:00 is a valid PostgreSQL time of day.
    if (m < 0 || s < 0 || h > 24 || m > 59 || s > 60) return bad();
    sinceMidnight = hours(h) + minutes(m) + seconds(s);
    pos += 9;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      std::int64_t frac = 0;
      int n = 0;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (n < 9) {
          frac = frac * 10 + (text[pos] - '0');
          ++n;
        }
        ++pos;
      }
      if (n == 0) return bad();
      for (int i = n; i < 9; ++i) frac *= 10;
      sinceMidnight += nanoseconds(frac);
    }
  }

  std::int32_t offset = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    const int h = Digits(text, pos + 1, 2);
    if (h < 0) return bad();
    pos += 3;
    int m = 0;
    int s = 0;
    if (pos < text.size() && text[pos] == ':') {
      m = Digits(text, pos + 1, 2);
      if (m < 0) return bad();
      pos += 3;
      if (pos < text.size() && text[pos] == ':') {
        s = Digits(text, pos + 1, 2);
        if (s < 0) return bad();
        pos += 3;
      }
    }
    offset = sign * (h * 3600 + m * 60 + s);
  }
  if (pos != text.size()) return bad();  // " BC", "infinity", anything else

  // The record keeps nanoseconds since the epoch in 64 bits (about 1678 to 2262); a time
  // outside that range cannot be read rather than be read wrongly.
  const std::int64_t days = sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = days * 86400 + duration_cast<seconds>(sinceMidnight).count() - offset;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs < -kLimit || secs > kLimit) return bad();
  models::Time t;
  t.instant = sys_time<nanoseconds>(seconds(secs)) +
              (sinceMidnight - duration_cast<seconds>(sinceMidnight));
  t.offsetSeconds = offset;
  return {t, nullptr};
}

}  // namespace tester::storage::pg
