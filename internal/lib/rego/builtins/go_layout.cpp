// Go's time layouts, read and written the way Go's time package does.
#include "internal/lib/rego/builtins/go_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/lib/rego/value.h"

namespace tester::rego::bi {

namespace {

__extension__ typedef __int128 Int128;

// Go's named layouts ("RFC3339", "Kitchen", ...) stand for their layout text.
std::string ExpandNamedLayout(std::string layout) {
  static const std::pair<const char*, const char*> kNamed[] = {
      {"ANSIC", "Mon Jan _2 15:04:05 2006"},
      {"UnixDate", "Mon Jan _2 15:04:05 MST 2006"},
      {"RubyDate", "Mon Jan 02 15:04:05 -0700 2006"},
      {"RFC822", "02 Jan 06 15:04 MST"},
      {"RFC822Z", "02 Jan 06 15:04 -0700"},
      {"RFC850", "Monday, 02-Jan-06 15:04:05 MST"},
      {"RFC1123", "Mon, 02 Jan 2006 15:04:05 MST"},
      {"RFC1123Z", "Mon, 02 Jan 2006 15:04:05 -0700"},
      {"RFC3339", "2006-01-02T15:04:05Z07:00"},
      {"RFC3339Nano", "2006-01-02T15:04:05.999999999Z07:00"},
      {"Kitchen", "3:04PM"},
      {"DateTime", "2006-01-02 15:04:05"},
      {"DateOnly", "2006-01-02"},
      {"TimeOnly", "15:04:05"},
  };
  for (const auto& [name, text] : kNamed) {
    if (layout == name) return text;
  }
  return layout;
}

constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                   "May",       "June",     "July",     "August",
                                   "September", "October",  "November", "December"};

constexpr const char* kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static const unsigned kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDaysIn[m - 1];
}

}  // namespace

std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

// Parses value against a Go time layout ("2006-01-02T15:04:05Z07:00" and the like).
// Returns an empty string on success, else the reason.
std::string ParseGoLayout(std::string layout, const std::string& v, std::int64_t* ns) {
  layout = ExpandNamedLayout(std::move(layout));
  std::int64_t year = 1, month = 1, day = 1, hour = 0, minute = 0, sec = 0, frac = 0, offset = 0;
  bool pm = false, hasPm = false;
  std::size_t li = 0, vi = 0;
  auto num = [&](std::size_t minDigits, std::size_t maxDigits, std::int64_t* out) {
    std::size_t start = vi;
    while (vi < v.size() && vi - start < maxDigits &&
           std::isdigit(static_cast<unsigned char>(v[vi])))
      ++vi;
    if (vi - start < minDigits) return false;
    *out = std::stoll(v.substr(start, vi - start));
    return true;
  };
  auto word = [&](const char* const* names, std::size_t n, bool shortForm, std::int64_t* out) {
    for (std::size_t k = 0; k < n; ++k) {
      std::string w = shortForm ? std::string(names[k]).substr(0, 3) : names[k];
      if (v.compare(vi, w.size(), w) == 0) {
        vi += w.size();
        *out = static_cast<std::int64_t>(k);
        return true;
      }
    }
    return false;
  };
  auto zone = [&](bool allowZ, bool colon, bool hasSeconds, bool hoursOnly) {
    if (allowZ && vi < v.size() && v[vi] == 'Z') {
      ++vi;
      offset = 0;
      return true;
    }
    if (vi >= v.size() || (v[vi] != '+' && v[vi] != '-')) return false;
    int sign = v[vi++] == '-' ? -1 : 1;
    std::int64_t h = 0, m = 0, sc = 0;
    if (!num(2, 2, &h)) return false;
    if (!hoursOnly) {
      if (colon && (vi >= v.size() || v[vi++] != ':')) return false;
      if (!num(2, 2, &m)) return false;
      if (hasSeconds) {
        if (colon && (vi >= v.size() || v[vi++] != ':')) return false;
        if (!num(2, 2, &sc)) return false;
      }
    }
    offset = sign * (h * 3600 + m * 60 + sc);
    return true;
  };
  auto fraction = [&]() {
    if (vi < v.size() && (v[vi] == '.' || v[vi] == ',') && vi + 1 < v.size() &&
        std::isdigit(static_cast<unsigned char>(v[vi + 1]))) {
      ++vi;
      int digits = 0;
      frac = 0;
      while (vi < v.size() && std::isdigit(static_cast<unsigned char>(v[vi]))) {
        if (digits < 9) {
          frac = frac * 10 + (v[vi] - '0');
          ++digits;
        }
        ++vi;
      }
      while (digits++ < 9) frac *= 10;
    }
  };
  auto starts = [&](const char* tok) { return layout.compare(li, std::strlen(tok), tok) == 0; };
  std::int64_t ignored;
  while (li < layout.size()) {
    bool ok = true;
    if (starts("January")) {
      li += 7;
      ok = word(kMonths, 12, false, &month);
      ++month;
    } else if (starts("Jan")) {
      li += 3;
      ok = word(kMonths, 12, true, &month);
      ++month;
    } else if (starts("Monday")) {
      li += 6;
      ok = word(kDays, 7, false, &ignored);
    } else if (starts("Mon")) {
      li += 3;
      ok = word(kDays, 7, true, &ignored);
    } else if (starts("MST")) {
      li += 3;
      ok = v.compare(vi, 3, "UTC") == 0 || v.compare(vi, 3, "GMT") == 0;
      vi += 3;
    } else if (starts("2006")) {
      li += 4;
      ok = num(4, 4, &year);
    } else if (starts("2")) {
      li += 1;
      ok = num(1, 2, &day);
    } else if (starts("_2")) {
      li += 2;
      if (vi < v.size() && v[vi] == ' ') ++vi;
      ok = num(1, 2, &day);
    } else if (starts("02")) {
      li += 2;
      ok = num(2, 2, &day);
    } else if (starts("06")) {
      li += 2;
      ok = num(2, 2, &year);
      year += year >= 69 ? 1900 : 2000;
    } else if (starts("01")) {
      li += 2;
      ok = num(2, 2, &month);
    } else if (starts("15")) {
      li += 2;
      ok = num(1, 2, &hour);
    } else if (starts("1")) {
      li += 1;
      ok = num(1, 2, &month);
    } else if (starts("03")) {
      li += 2;
      ok = num(2, 2, &hour);
    } else if (starts("3")) {
      li += 1;
      ok = num(1, 2, &hour);
    } else if (starts("04")) {
      li += 2;
      ok = num(2, 2, &minute);
    } else if (starts("4")) {
      li += 1;
      ok = num(1, 2, &minute);
    } else if (starts("05")) {
      li += 2;
      ok = num(2, 2, &sec);
      if (!(li < layout.size() && (layout[li] == '.' || layout[li] == ','))) fraction();
    } else if (starts("5")) {
      li += 1;
      ok = num(1, 2, &sec);
      if (!(li < layout.size() && (layout[li] == '.' || layout[li] == ','))) fraction();
    } else if (starts("PM") || starts("pm")) {
      bool upper = layout[li] == 'P';
      li += 2;
      std::string am = upper ? "AM" : "am", p = upper ? "PM" : "pm";
      hasPm = true;
      if (v.compare(vi, 2, p) == 0) {
        pm = true;
      } else if (v.compare(vi, 2, am) != 0) {
        ok = false;
      }
      vi += 2;
    } else if (starts("Z07:00:00") || starts("-07:00:00")) {
      ok = zone(layout[li] == 'Z', true, true, false);
      li += 9;
    } else if (starts("Z07:00") || starts("-07:00")) {
      ok = zone(layout[li] == 'Z', true, false, false);
      li += 6;
    } else if (starts("Z0700") || starts("-0700")) {
      ok = zone(layout[li] == 'Z', false, false, false);
      li += 5;
    } else if (starts("Z07") || starts("-07")) {
      ok = zone(layout[li] == 'Z', false, false, true);
      li += 3;
    } else if ((layout[li] == '.' || layout[li] == ',') && li + 1 < layout.size() &&
               (layout[li + 1] == '0' || layout[li + 1] == '9')) {
      ++li;
      while (li < layout.size() && (layout[li] == '0' || layout[li] == '9')) ++li;
      fraction();
    } else {
      if (vi >= v.size() || v[vi] != layout[li]) {
        return "cannot parse " + Value::String(v.substr(std::min(vi, v.size()))).ToJson() + " as " +
               Value::String(layout.substr(li)).ToJson();
      }
      ++li;
      ++vi;
    }
    if (!ok)
      return "cannot parse " + Value::String(v).ToJson() + " as " + Value::String(layout).ToJson();
  }
  if (vi != v.size()) return "extra text: " + Value::String(v.substr(vi)).ToJson();
  if (hasPm) {
    if (hour == 12) hour = 0;
    if (pm) hour += 12;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || sec > 59)
    return "value out of range";
  if (day > DaysInMonth(year, static_cast<unsigned>(month))) return "value out of range";
  std::int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  Int128 total =
      (static_cast<Int128>(days) * 86400 + hour * 3600 + minute * 60 + sec - offset) * 1000000000 +
      frac;
  if (total < INT64_MIN || total > INT64_MAX) return "time outside of valid range";
  *ns = static_cast<std::int64_t>(total);
  return "";
}

std::string FormatGoLayout(std::string layout, std::int64_t wallNs, std::int32_t offset,
                           const std::string& abbr) {
  layout = ExpandNamedLayout(std::move(layout));
  std::int64_t days = wallNs / 86400000000000LL - (wallNs % 86400000000000LL < 0 ? 1 : 0);
  std::int64_t rest = wallNs - days * 86400000000000LL;
  std::int64_t y;
  unsigned mo, d;
  CivilFromDays(days, &y, &mo, &d);
  std::int64_t sod = rest / 1000000000, frac = rest % 1000000000;
  int hour = static_cast<int>(sod / 3600), minute = static_cast<int>(sod / 60 % 60),
      sec = static_cast<int>(sod % 60);
  int weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  std::string out;
  char buf[32];
  auto two = [&](int v) {
    std::snprintf(buf, sizeof buf, "%02d", v);
    out += buf;
  };
  auto zone = [&](bool z, bool colon, bool hoursOnly) {
    if (z && offset == 0) {
      out += 'Z';
      return;
    }
    int o = offset < 0 ? -offset : offset;
    out += offset < 0 ? '-' : '+';
    two(o / 3600);
    if (hoursOnly) return;
    if (colon) out += ':';
    two(o / 60 % 60);
  };
  auto starts = [&](std::size_t i, const char* tok) {
    return layout.compare(i, std::strlen(tok), tok) == 0;
  };
  for (std::size_t i = 0; i < layout.size();) {
    if (starts(i, "January")) {
      out += kMonths[mo - 1];
      i += 7;
    } else if (starts(i, "Jan")) {
      out += std::string(kMonths[mo - 1]).substr(0, 3);
      i += 3;
    } else if (starts(i, "Monday")) {
      out += kDays[weekday];
      i += 6;
    } else if (starts(i, "Mon")) {
      out += std::string(kDays[weekday]).substr(0, 3);
      i += 3;
    } else if (starts(i, "MST")) {
      out += abbr;
      i += 3;
    } else if (starts(i, "2006")) {
      std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
      out += buf;
      i += 4;
    } else if (starts(i, "_2")) {
      std::snprintf(buf, sizeof buf, "%2u", d);
      out += buf;
      i += 2;
    } else if (starts(i, "02")) {
      two(static_cast<int>(d));
      i += 2;
    } else if (starts(i, "06")) {
      two(static_cast<int>(((y % 100) + 100) % 100));
      i += 2;
    } else if (starts(i, "01")) {
      two(static_cast<int>(mo));
      i += 2;
    } else if (starts(i, "15")) {
      two(hour);
      i += 2;
    } else if (starts(i, "03")) {
      two(hour % 12 == 0 ? 12 : hour % 12);
      i += 2;
    } else if (starts(i, "04")) {
      two(minute);
      i += 2;
    } else if (starts(i, "05")) {
      two(sec);
      i += 2;
    } else if (starts(i, "PM") || starts(i, "pm")) {
      bool upper = layout[i] == 'P';
      out += hour >= 12 ? (upper ? "PM" : "pm") : (upper ? "AM" : "am");
      i += 2;
    } else if (starts(i, "Z07:00") || starts(i, "-07:00")) {
      zone(layout[i] == 'Z', true, false);
      i += 6;
    } else if (starts(i, "Z0700") || starts(i, "-0700")) {
      zone(layout[i] == 'Z', false, false);
      i += 5;
    } else if (starts(i, "Z07") || starts(i, "-07")) {
      zone(layout[i] == 'Z', false, true);
      i += 3;
    } else if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() &&
               (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      char kind = layout[i + 1];
      std::size_t j = i + 1;
      while (j < layout.size() && layout[j] == kind) ++j;
      std::size_t digits = j - i - 1;
      std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
      std::string f(buf, std::min<std::size_t>(digits, 9));
      if (kind == '9') {
        while (!f.empty() && f.back() == '0') f.pop_back();
        if (!f.empty()) out += layout[i] + f;
      } else {
        out += layout[i] + f;
      }
      i = j;
    } else if (starts(i, "1")) {
      out += std::to_string(mo);
      i += 1;
    } else if (starts(i, "2")) {
      out += std::to_string(d);
      i += 1;
    } else if (starts(i, "3")) {
      out += std::to_string(hour % 12 == 0 ? 12 : hour % 12);
      i += 1;
    } else if (starts(i, "4")) {
      out += std::to_string(minute);
      i += 1;
    } else if (starts(i, "5")) {
      out += std::to_string(sec);
      i += 1;
    } else {
      out += layout[i++];
    }
  }
  return out;
}

bool ParseRfc3339(const std::string& s, std::int64_t* ns) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  auto num = [&](std::size_t pos, std::size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  if (!num(0, 4, &y) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &sec)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return false;
    while (digits < 9) {
      frac *= 10;
      ++digits;
    }
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om))
      return false;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  Int128 total = static_cast<Int128>(secs) * 1000000000 + frac;
  if (total < INT64_MIN || total > INT64_MAX) {
    *ns = secs < 0 ? INT64_MIN : INT64_MAX;
    return false;
  }
  *ns = static_cast<std::int64_t>(total);
  return true;
}

}  // namespace tester::rego::bi
