// Time built-ins: time.*.

#include <algorithm>
#include <cmath>

#include "internal/lib/rego/builtins/go_layout.h"
#include "internal/lib/rego/builtins/support.h"
#include "internal/lib/rego/builtins/tzif.h"

namespace tester::rego::bi {

namespace {

__extension__ typedef __int128 Int128;

// A time argument: nanoseconds, or [nanoseconds, zone] (and a layout for time.format). With
// local, *ns is the wall clock of the zone.
errors::Err TimeArg(std::string_view fn, const Value& a, std::int64_t* ns, bool local = true,
                    std::int32_t* offsetOut = nullptr, std::string* abbrOut = nullptr,
                    std::string* layout = nullptr) {
  Value v = a;
  std::string zone;
  if (a.IsArray()) {
    std::size_t n = a.Items().size();
    if (n != 2 && !(layout && n == 3)) return BuiltinErr(fn, "array must have two elements");
    v = a.Items()[0];
    const Value& tz = a.Items()[1];
    if (!tz.IsString()) return OperandError(fn, 1, "string", tz);
    zone = tz.AsString();
    if (n == 3 && layout != nullptr) {
      if (!a.Items()[2].IsString()) return OperandError(fn, 1, "string", a.Items()[2]);
      *layout = a.Items()[2].AsString();
    }
  }
  if (!v.IsNumber()) return OperandError(fn, 1, "one of {number, array}", a);
  if (!v.ToInt64(ns)) {
    double d = v.AsDouble();
    if (std::fabs(d) > 9.2e18) return BuiltinErr(fn, "timestamp too big");
    *ns = static_cast<std::int64_t>(d);
  }
  std::int32_t offset = 0;
  std::string abbr;
  std::int64_t secs = *ns / 1000000000 - (*ns % 1000000000 < 0 ? 1 : 0);
  if (!ZoneOffset(zone, secs, &offset, &abbr)) return BuiltinErr(fn, "unknown time zone " + zone);
  if (local) *ns += static_cast<std::int64_t>(offset) * 1000000000;
  if (offsetOut) *offsetOut = offset;
  if (abbrOut) *abbrOut = abbr;
  return nullptr;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

errors::Err TimeNowNs(BuiltinContext& c, Args, Value* out) {
  *out = Value::Int(NowNs(c));
  return nullptr;
}

errors::Err TimeParseRfc3339Ns(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("time.parse_rfc3339_ns", a, 0));
  std::int64_t ns;
  if (!ParseRfc3339(a[0].AsString(), &ns)) {
    if (ns == INT64_MIN || ns == INT64_MAX)
      return BuiltinErr("time.parse_rfc3339_ns", "time outside of valid range");
    return BuiltinErr("time.parse_rfc3339_ns",
                      "parsing time \"" + a[0].AsString() + "\" as RFC3339 failed");
  }
  *out = Value::Int(ns);
  return nullptr;
}

errors::Err TimeParseNs(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("time.parse_ns", a, 0));
  REGO_RETURN_IF_ERROR(WantString("time.parse_ns", a, 1));
  std::int64_t ns = 0;
  std::string err = ParseGoLayout(a[0].AsString(), a[1].AsString(), &ns);
  if (!err.empty()) return BuiltinErr("time.parse_ns", err);
  *out = Value::Int(ns);
  return nullptr;
}

errors::Err TimeFormat(BuiltinContext&, Args a, Value* out) {
  std::int64_t ns;
  std::int32_t offset = 0;
  std::string abbr, layout = "RFC3339Nano";
  if (a[0].IsNumber() && !a[0].IsInteger()) return BuiltinErr("time.format", "timestamp too big");
  if (a[0].IsNumber() && !a[0].FitsInt64()) return BuiltinErr("time.format", "timestamp too big");
  REGO_RETURN_IF_ERROR(TimeArg("time.format", a[0], &ns, true, &offset, &abbr, &layout));
  *out = Value::String(FormatGoLayout(layout, ns, offset, abbr));
  return nullptr;
}

errors::Err TimeParseDurationNs(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantString("time.parse_duration_ns", a, 0));
  // Go durations: an optional sign, then numbers with units ("1h2m3.5s", "100ms").
  const std::string& s = a[0].AsString();
  std::string err = "time: invalid duration " + a[0].ToJson();
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  if (s.substr(i) == "0") {
    *out = Value::Int(0);
    return nullptr;
  }
  if (i >= s.size()) return BuiltinErr("time.parse_duration_ns", err);
  static const std::pair<const char*, std::int64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1000},
      {"\u00b5s", 1000},
      {"\u03bcs", 1000},
      {"ms", 1000000},
      {"s", 1000000000},
      {"m", 60000000000LL},
      {"h", 3600000000000LL},
      // Beyond Go's units, as policies write them: a day of 24h, a week of 7 days, a year of
      // 365 days.
      {"d", 86400000000000LL},
      {"w", 604800000000000LL},
      {"y", 31536000000000000LL}};
  Value total = Value::Int(0);
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == start) return BuiltinErr("time.parse_duration_ns", err);
    Value n = Value::NumberFromText(s.substr(start, i - start));
    if (!n.defined()) return BuiltinErr("time.parse_duration_ns", err);
    std::size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(ustart, i - ustart);
    std::int64_t factor = 0;
    for (const auto& [name, f] : kUnits) {
      if (unit == name) factor = f;
    }
    if (factor == 0)
      return BuiltinErr("time.parse_duration_ns",
                        unit.empty() ? "time: missing unit in duration " + a[0].ToJson()
                                     : "time: unknown unit " + Value::String(unit).ToJson() +
                                           " in duration " + a[0].ToJson());
    total = NumAdd(total, NumMul(n, Value::Int(factor)));
  }
  total = NumFloor(total);
  *out = neg ? NumNeg(total) : total;
  return nullptr;
}

errors::Err TimeDate(BuiltinContext&, Args a, Value* out) {
  std::int64_t ns;
  REGO_RETURN_IF_ERROR(TimeArg("time.date", a[0], &ns));
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(FloorDiv(ns, 86400000000000LL), &y, &m, &d);
  *out = Value::Array({Value::Int(y), Value::Int(m), Value::Int(d)});
  return nullptr;
}

errors::Err TimeClock(BuiltinContext&, Args a, Value* out) {
  std::int64_t ns;
  REGO_RETURN_IF_ERROR(TimeArg("time.clock", a[0], &ns));
  std::int64_t secs = FloorDiv(ns, 1000000000LL);
  std::int64_t sod = secs - FloorDiv(secs, 86400) * 86400;
  *out = Value::Array({Value::Int(sod / 3600), Value::Int(sod / 60 % 60), Value::Int(sod % 60)});
  return nullptr;
}

errors::Err TimeWeekday(BuiltinContext&, Args a, Value* out) {
  std::int64_t ns;
  REGO_RETURN_IF_ERROR(TimeArg("time.weekday", a[0], &ns));
  static const char* const kDays[] = {"Thursday", "Friday",  "Saturday", "Sunday",
                                      "Monday",   "Tuesday", "Wednesday"};
  std::int64_t days = FloorDiv(ns, 86400000000000LL);
  *out = Value::String(kDays[((days % 7) + 7) % 7]);
  return nullptr;
}

errors::Err TimeAddDate(BuiltinContext&, Args a, Value* out) {
  REGO_RETURN_IF_ERROR(WantNumber("time.add_date", a, 0));
  for (std::size_t i = 1; i < 4; ++i) REGO_RETURN_IF_ERROR(WantInteger("time.add_date", a, i));
  std::int64_t ns, dy, dm, dd;
  if (!a[0].ToInt64(&ns)) ns = static_cast<std::int64_t>(a[0].AsDouble());
  a[1].ToInt64(&dy);
  a[2].ToInt64(&dm);
  a[3].ToInt64(&dd);
  if (dy > 1000000 || dy < -1000000 || dm > 12000000 || dm < -12000000 || dd > 400000000 ||
      dd < -400000000) {
    return BuiltinErr("time.add_date", "time outside of valid range");
  }
  std::int64_t days = FloorDiv(ns, 86400000000000LL);
  Int128 rest = static_cast<Int128>(ns) - static_cast<Int128>(days) * 86400000000000LL;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  std::int64_t ym = y * 12 + (m - 1) + dy * 12 + dm;
  std::int64_t ny = FloorDiv(ym, 12);
  auto nm = static_cast<unsigned>(ym - ny * 12 + 1);
  // Go normalises day overflow by carrying into the next month.
  std::int64_t nd = DaysFromCivil(ny, nm, 1) + (d - 1) + dd;
  Int128 total = static_cast<Int128>(nd) * 86400000000000LL + rest;
  if (total < INT64_MIN || total > INT64_MAX) {
    return BuiltinErr("time.add_date", "time outside of valid range");
  }
  *out = Value::Int(static_cast<std::int64_t>(total));
  return nullptr;
}

errors::Err TimeDiff(BuiltinContext&, Args a, Value* out) {
  std::int64_t n1, n2;
  REGO_RETURN_IF_ERROR(TimeArg("time.diff", a[0], &n1, false));
  REGO_RETURN_IF_ERROR(TimeArg("time.diff", a[1], &n2, false));
  if (n1 > n2) std::swap(n1, n2);
  auto parts = [](std::int64_t ns, std::int64_t* y, unsigned* mo, unsigned* d, std::int64_t* sod) {
    std::int64_t days = FloorDiv(ns, 86400000000000LL);
    CivilFromDays(days, y, mo, d);
    *sod = FloorDiv(ns - days * 86400000000000LL, 1000000000LL);
  };
  std::int64_t y1, y2, s1, s2;
  unsigned m1, m2, d1, d2;
  parts(n1, &y1, &m1, &d1, &s1);
  parts(n2, &y2, &m2, &d2, &s2);
  std::int64_t year = y2 - y1, month = static_cast<std::int64_t>(m2) - m1,
               day = static_cast<std::int64_t>(d2) - d1;
  std::int64_t hour = s2 / 3600 - s1 / 3600, min = s2 / 60 % 60 - s1 / 60 % 60,
               sec = s2 % 60 - s1 % 60;
  if (sec < 0) {
    sec += 60;
    --min;
  }
  if (min < 0) {
    min += 60;
    --hour;
  }
  if (hour < 0) {
    hour += 24;
    --day;
  }
  if (day < 0) {
    // Borrow the days of the earlier date's month.
    std::int64_t dim =
        DaysFromCivil(m1 == 12 ? y1 + 1 : y1, m1 == 12 ? 1 : m1 + 1, 1) - DaysFromCivil(y1, m1, 1);
    day += dim;
    --month;
  }
  if (month < 0) {
    month += 12;
    --year;
  }
  *out = Value::Array({Value::Int(year), Value::Int(month), Value::Int(day), Value::Int(hour),
                       Value::Int(min), Value::Int(sec)});
  return nullptr;
}

}  // namespace

void RegisterTimeFunctions(std::vector<Builtin>& out) {
  const Builtin functions[] = {
      {"time.parse_rfc3339_ns", 1, TimeParseRfc3339Ns},
      {"time.parse_ns", 2, TimeParseNs},
      {"time.format", 1, TimeFormat},
      {names::kTimeParseDurationNs, 1, TimeParseDurationNs},
      {"time.date", 1, TimeDate},
      {"time.clock", 1, TimeClock},
      {"time.weekday", 1, TimeWeekday},
      {"time.add_date", 4, TimeAddDate},
      {"time.diff", 2, TimeDiff},
  };
  AppendDeterministic(out, functions);
  // Not deterministic: reads the clock.
  const Builtin others[] = {
      {names::kTimeNowNs, 0, TimeNowNs},
  };
  Append(out, others);
}

}  // namespace tester::rego::bi
