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

// The elements of a layout, as Go's time package names them by its reference time.
enum class Elem {
  kLiteral,      // one byte that stands for itself
  kLongMonth,    // January
  kMonth,        // Jan
  kLongWeekday,  // Monday
  kWeekday,      // Mon
  kZoneName,     // MST
  kYear,         // 2006
  kYear2,        // 06
  kMonth2,       // 01
  kMonth1,       // 1
  kDay2,         // 02
  kDaySpace,     // _2
  kDay1,         // 2
  kHour24,       // 15
  kHour12Two,    // 03
  kHour12,       // 3
  kMinute2,      // 04
  kMinute1,      // 4
  kSecond2,      // 05
  kSecond1,      // 5
  kPm,           // PM or pm
  kZoneHms,      // Z07:00:00 or -07:00:00
  kZoneHmColon,  // Z07:00 or -07:00
  kZoneHm,       // Z0700 or -0700
  kZoneH,        // Z07 or -07
  kFraction,     // .000 or .999 (also with ',')
};

struct Token {
  Elem elem;
  std::size_t size;  // bytes of the layout
};

// The element that starts at layout[i]; longer elements are tried before their prefixes.
Token NextToken(const std::string& layout, std::size_t i) {
  static const std::pair<const char*, Elem> kWords[] = {
      {"January", Elem::kLongMonth},
      {"Jan", Elem::kMonth},
      {"Monday", Elem::kLongWeekday},
      {"Mon", Elem::kWeekday},
      {"MST", Elem::kZoneName},
      {"2006", Elem::kYear},
      {"_2", Elem::kDaySpace},
      {"02", Elem::kDay2},
      {"06", Elem::kYear2},
      {"01", Elem::kMonth2},
      {"15", Elem::kHour24},
      {"03", Elem::kHour12Two},
      {"04", Elem::kMinute2},
      {"05", Elem::kSecond2},
      {"PM", Elem::kPm},
      {"pm", Elem::kPm},
      {"Z07:00:00", Elem::kZoneHms},
      {"-07:00:00", Elem::kZoneHms},
      {"Z07:00", Elem::kZoneHmColon},
      {"-07:00", Elem::kZoneHmColon},
      {"Z0700", Elem::kZoneHm},
      {"-0700", Elem::kZoneHm},
      {"Z07", Elem::kZoneH},
      {"-07", Elem::kZoneH},
  };
  for (const auto& [word, elem] : kWords) {
    std::size_t n = std::strlen(word);
    if (layout.compare(i, n, word) == 0) return {elem, n};
  }
  if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() &&
      (layout[i + 1] == '0' || layout[i + 1] == '9')) {
    std::size_t j = i + 1;
    while (j < layout.size() && layout[j] == layout[i + 1]) ++j;
    return {Elem::kFraction, j - i};
  }
  switch (layout[i]) {
    case '1':
      return {Elem::kMonth1, 1};
    case '2':
      return {Elem::kDay1, 1};
    case '3':
      return {Elem::kHour12, 1};
    case '4':
      return {Elem::kMinute1, 1};
    case '5':
      return {Elem::kSecond1, 1};
    default:
      return {Elem::kLiteral, 1};
  }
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

namespace {

// Reads a value against a layout, one layout element at a time, into the fields of a time.
class LayoutReader {
 public:
  LayoutReader(const std::string& layout, const std::string& v) : layout_(layout), v_(v) {}

  // "" and *ns on success, else the reason.
  std::string Read(std::int64_t* ns) {
    while (li_ < layout_.size()) {
      switch (Element()) {
        case Step::kOk:
          break;
        case Step::kBadLiteral:
          return "cannot parse " + Value::String(v_.substr(std::min(vi_, v_.size()))).ToJson() +
                 " as " + Value::String(layout_.substr(li_)).ToJson();
        case Step::kBadValue:
          return "cannot parse " + Value::String(v_).ToJson() + " as " +
                 Value::String(layout_).ToJson();
      }
    }
    if (vi_ != v_.size()) return "extra text: " + Value::String(v_.substr(vi_)).ToJson();
    return ToNanoseconds(ns);
  }

 private:
  enum class Step { kOk, kBadValue, kBadLiteral };

  // Consumes the layout element at li_ and its text in the value.
  Step Element() {
    const Token t = NextToken(layout_, li_);
    const char* at = layout_.c_str() + li_;  // the element's text in the layout
    li_ += t.size;
    bool ok = true;
    std::int64_t ignored;
    switch (t.elem) {
      case Elem::kLongMonth:
      case Elem::kMonth:
        ok = Word(kMonths, 12, t.elem == Elem::kMonth, &month_);
        ++month_;
        break;
      case Elem::kLongWeekday:
      case Elem::kWeekday:
        ok = Word(kDays, 7, t.elem == Elem::kWeekday, &ignored);
        break;
      case Elem::kZoneName:
        ok = v_.compare(vi_, 3, "UTC") == 0 || v_.compare(vi_, 3, "GMT") == 0;
        vi_ += 3;
        break;
      case Elem::kYear:
        ok = Num(4, 4, &year_);
        break;
      case Elem::kYear2:
        ok = Num(2, 2, &year_);
        year_ += year_ >= 69 ? 1900 : 2000;
        break;
      case Elem::kMonth2:
        ok = Num(2, 2, &month_);
        break;
      case Elem::kMonth1:
        ok = Num(1, 2, &month_);
        break;
      case Elem::kDay2:
        ok = Num(2, 2, &day_);
        break;
      case Elem::kDaySpace:
        if (vi_ < v_.size() && v_[vi_] == ' ') ++vi_;
        ok = Num(1, 2, &day_);
        break;
      case Elem::kDay1:
        ok = Num(1, 2, &day_);
        break;
      case Elem::kHour24:
        ok = Num(1, 2, &hour_);
        break;
      case Elem::kHour12Two:
        ok = Num(2, 2, &hour_);
        break;
      case Elem::kHour12:
        ok = Num(1, 2, &hour_);
        break;
      case Elem::kMinute2:
        ok = Num(2, 2, &minute_);
        break;
      case Elem::kMinute1:
        ok = Num(1, 2, &minute_);
        break;
      case Elem::kSecond2:
      case Elem::kSecond1:
        ok = Num(t.elem == Elem::kSecond2 ? 2 : 1, 2, &sec_);
        // Go reads a fraction after the seconds even when the layout has none.
        if (!(li_ < layout_.size() && (layout_[li_] == '.' || layout_[li_] == ','))) Fraction();
        break;
      case Elem::kPm: {
        bool upper = at[0] == 'P';
        hasPm_ = true;
        if (v_.compare(vi_, 2, upper ? "PM" : "pm") == 0) {
          pm_ = true;
        } else if (v_.compare(vi_, 2, upper ? "AM" : "am") != 0) {
          ok = false;
        }
        vi_ += 2;
        break;
      }
      case Elem::kZoneHms:
        ok = Zone(at[0] == 'Z', true, true, false);
        break;
      case Elem::kZoneHmColon:
        ok = Zone(at[0] == 'Z', true, false, false);
        break;
      case Elem::kZoneHm:
        ok = Zone(at[0] == 'Z', false, false, false);
        break;
      case Elem::kZoneH:
        ok = Zone(at[0] == 'Z', false, false, true);
        break;
      case Elem::kFraction:
        Fraction();
        break;
      case Elem::kLiteral:
        if (vi_ >= v_.size() || v_[vi_] != at[0]) {
          li_ -= t.size;
          return Step::kBadLiteral;
        }
        ++vi_;
        break;
    }
    return ok ? Step::kOk : Step::kBadValue;
  }

  // minDigits to maxDigits decimal digits.
  bool Num(std::size_t minDigits, std::size_t maxDigits, std::int64_t* out) {
    std::size_t start = vi_;
    while (vi_ < v_.size() && vi_ - start < maxDigits &&
           std::isdigit(static_cast<unsigned char>(v_[vi_])))
      ++vi_;
    if (vi_ - start < minDigits) return false;
    *out = std::stoll(v_.substr(start, vi_ - start));
    return true;
  }

  // One of the names (or their first three letters); *out is its index.
  bool Word(const char* const* names, std::size_t n, bool shortForm, std::int64_t* out) {
    for (std::size_t k = 0; k < n; ++k) {
      std::string w = shortForm ? std::string(names[k]).substr(0, 3) : names[k];
      if (v_.compare(vi_, w.size(), w) == 0) {
        vi_ += w.size();
        *out = static_cast<std::int64_t>(k);
        return true;
      }
    }
    return false;
  }

  // An offset: "Z" (when allowed) or a sign and hours, then minutes and seconds as asked.
  bool Zone(bool allowZ, bool colon, bool hasSeconds, bool hoursOnly) {
    if (allowZ && vi_ < v_.size() && v_[vi_] == 'Z') {
      ++vi_;
      offset_ = 0;
      return true;
    }
    if (vi_ >= v_.size() || (v_[vi_] != '+' && v_[vi_] != '-')) return false;
    int sign = v_[vi_++] == '-' ? -1 : 1;
    std::int64_t h = 0, m = 0, sc = 0;
    if (!Num(2, 2, &h)) return false;
    if (!hoursOnly) {
      if (colon && (vi_ >= v_.size() || v_[vi_++] != ':')) return false;
      if (!Num(2, 2, &m)) return false;
      if (hasSeconds) {
        if (colon && (vi_ >= v_.size() || v_[vi_++] != ':')) return false;
        if (!Num(2, 2, &sc)) return false;
      }
    }
    offset_ = sign * (h * 3600 + m * 60 + sc);
    return true;
  }

  // A fraction of a second, if the value has one here; digits past nanoseconds are dropped.
  void Fraction() {
    if (vi_ < v_.size() && (v_[vi_] == '.' || v_[vi_] == ',') && vi_ + 1 < v_.size() &&
        std::isdigit(static_cast<unsigned char>(v_[vi_ + 1]))) {
      ++vi_;
      int digits = 0;
      frac_ = 0;
      while (vi_ < v_.size() && std::isdigit(static_cast<unsigned char>(v_[vi_]))) {
        if (digits < 9) {
          frac_ = frac_ * 10 + (v_[vi_] - '0');
          ++digits;
        }
        ++vi_;
      }
      while (digits++ < 9) frac_ *= 10;
    }
  }

  std::string ToNanoseconds(std::int64_t* ns) {
    if (hasPm_) {
      if (hour_ == 12) hour_ = 0;
      if (pm_) hour_ += 12;
    }
    if (month_ < 1 || month_ > 12 || day_ < 1 || day_ > 31 || hour_ > 23 || minute_ > 59 ||
        sec_ > 59)
      return "value out of range";
    if (day_ > DaysInMonth(year_, static_cast<unsigned>(month_))) return "value out of range";
    std::int64_t days =
        DaysFromCivil(year_, static_cast<unsigned>(month_), static_cast<unsigned>(day_));
    Int128 total =
        (static_cast<Int128>(days) * 86400 + hour_ * 3600 + minute_ * 60 + sec_ - offset_) *
            1000000000 +
        frac_;
    if (total < INT64_MIN || total > INT64_MAX) return "time outside of valid range";
    *ns = static_cast<std::int64_t>(total);
    return "";
  }

  const std::string& layout_;
  const std::string& v_;
  std::size_t li_ = 0, vi_ = 0;  // positions in the layout and the value
  std::int64_t year_ = 1, month_ = 1, day_ = 1, hour_ = 0, minute_ = 0, sec_ = 0, frac_ = 0;
  std::int64_t offset_ = 0;  // seconds east of UTC
  bool pm_ = false, hasPm_ = false;
};

}  // namespace

std::string ParseGoLayout(std::string layout, const std::string& v, std::int64_t* ns) {
  layout = ExpandNamedLayout(std::move(layout));
  return LayoutReader(layout, v).Read(ns);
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
  auto zone = [&](bool z, bool colon, bool hoursOnly, bool withSeconds) {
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
    if (!withSeconds) return;
    if (colon) out += ':';
    two(o % 60);
  };
  for (std::size_t i = 0; i < layout.size();) {
    const Token t = NextToken(layout, i);
    const char first = layout[i];
    switch (t.elem) {
      case Elem::kLongMonth:
        out += kMonths[mo - 1];
        break;
      case Elem::kMonth:
        out += std::string(kMonths[mo - 1]).substr(0, 3);
        break;
      case Elem::kLongWeekday:
        out += kDays[weekday];
        break;
      case Elem::kWeekday:
        out += std::string(kDays[weekday]).substr(0, 3);
        break;
      case Elem::kZoneName:
        out += abbr;
        break;
      case Elem::kYear:
        std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
        out += buf;
        break;
      case Elem::kYear2:
        two(static_cast<int>(((y % 100) + 100) % 100));
        break;
      case Elem::kMonth2:
        two(static_cast<int>(mo));
        break;
      case Elem::kMonth1:
        out += std::to_string(mo);
        break;
      case Elem::kDay2:
        two(static_cast<int>(d));
        break;
      case Elem::kDaySpace:
        std::snprintf(buf, sizeof buf, "%2u", d);
        out += buf;
        break;
      case Elem::kDay1:
        out += std::to_string(d);
        break;
      case Elem::kHour24:
        two(hour);
        break;
      case Elem::kHour12Two:
        two(hour % 12 == 0 ? 12 : hour % 12);
        break;
      case Elem::kHour12:
        out += std::to_string(hour % 12 == 0 ? 12 : hour % 12);
        break;
      case Elem::kMinute2:
        two(minute);
        break;
      case Elem::kMinute1:
        out += std::to_string(minute);
        break;
      case Elem::kSecond2:
        two(sec);
        break;
      case Elem::kSecond1:
        out += std::to_string(sec);
        break;
      case Elem::kPm:
        out += hour >= 12 ? (first == 'P' ? "PM" : "pm") : (first == 'P' ? "AM" : "am");
        break;
      case Elem::kZoneHms:
        zone(first == 'Z', true, false, true);
        break;
      case Elem::kZoneHmColon:
        zone(first == 'Z', true, false, false);
        break;
      case Elem::kZoneHm:
        zone(first == 'Z', false, false, false);
        break;
      case Elem::kZoneH:
        zone(first == 'Z', false, true, false);
        break;
      case Elem::kFraction: {
        std::size_t digits = t.size - 1;
        std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(frac));
        std::string f(buf, std::min<std::size_t>(digits, 9));
        if (layout[i + 1] == '9') {
          while (!f.empty() && f.back() == '0') f.pop_back();
          if (!f.empty()) out += first + f;
        } else {
          out += first + f;
        }
        break;
      }
      case Elem::kLiteral:
        out += first;
        break;
    }
    i += t.size;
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
