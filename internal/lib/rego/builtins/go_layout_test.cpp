#include "internal/lib/rego/builtins/go_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tester::rego::bi {
namespace {

constexpr std::int64_t kSecond = 1000000000;
// 2024-03-05T07:08:09Z.
constexpr std::int64_t kMarch5 = 1709622489 * kSecond;

TEST(GoLayoutTest, ParsesWhatGoParses) {
  const struct {
    const char* name;
    const char* layout;
    const char* value;
    std::int64_t want;
  } cases[] = {
      {"RFC 3339 in UTC", "RFC3339", "2024-03-05T07:08:09Z", kMarch5},
      {"RFC 3339 with an offset", "2006-01-02T15:04:05Z07:00", "2024-03-05T09:08:09+02:00",
       kMarch5},
      {"a negative offset without colon", "2006-01-02 15:04:05 -0700", "2024-03-05 02:08:09 -0500",
       kMarch5},
      {"RFC 1123 with a zone name", "RFC1123", "Tue, 05 Mar 2024 07:08:09 UTC", kMarch5},
      {"long month and day names", "Monday, January 2, 2006 15:04:05",
       "Tuesday, March 5, 2024 07:08:09", kMarch5},
      {"space-padded day", "Jan _2 2006 15:04:05", "Mar  5 2024 07:08:09", kMarch5},
      {"fraction in the layout", "2006-01-02 15:04:05.000", "2024-03-05 07:08:09.250",
       kMarch5 + 250000000},
      {"fraction after seconds, not in the layout", "2006-01-02 15:04:05", "2024-03-05 07:08:09.5",
       kMarch5 + 500000000},
      {"twelve-hour clock, morning", "2006-01-02 3:04:05PM", "2024-03-05 7:08:09AM", kMarch5},
      {"twelve-hour clock, noon", "2006-01-02 3:04PM", "2024-03-05 12:30PM",
       kMarch5 - 7 * 3600 * kSecond - 8 * 60 * kSecond - 9 * kSecond + 12 * 3600 * kSecond +
           30 * 60 * kSecond},
      {"twelve-hour clock, midnight", "2006-01-02 3:04PM", "2024-03-05 12:00AM",
       kMarch5 - (7 * 3600 + 8 * 60 + 9) * kSecond},
      {"two-digit year", "02 Jan 06", "05 Mar 24", kMarch5 - (7 * 3600 + 8 * 60 + 9) * kSecond},
      {"leap day", "2006-01-02", "2024-02-29", (1709622489 - 5 * 86400 - 25689) * kSecond},
      {"before the epoch", "2006-01-02", "1969-12-31", -86400 * kSecond},
      {"date only", "DateOnly", "1970-01-01", 0},
      {"offset with seconds", "2006-01-02T15:04:05-07:00:00", "2024-03-05T09:08:09+02:00:00",
       kMarch5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t ns = -1;
    EXPECT_EQ(ParseGoLayout(c.layout, c.value, &ns), "");
    EXPECT_EQ(ns, c.want);
  }
}

TEST(GoLayoutTest, RefusesWhatGoRefuses) {
  const struct {
    const char* name;
    const char* layout;
    const char* value;
    const char* want;  // a substring of the reason
  } cases[] = {
      {"empty value", "2006-01-02", "", "cannot parse"},
      {"literal mismatch", "2006-01-02", "2024/03/05", "cannot parse \"/03/05\" as \"-01-02\""},
      {"extra text", "2006-01-02", "2024-03-05T00:00", "extra text: \"T00:00\""},
      {"value cut short", "2006-01-02 15:04", "2024-03-05 07", "cannot parse"},
      {"month 13", "2006-01-02", "2024-13-05", "out of range"},
      {"hour 24", "15:04", "24:00", "out of range"},
      {"minute 60", "15:04", "23:60", "out of range"},
      {"day 32", "2006-01-02", "2024-01-32", "out of range"},
      {"February 30", "2006-01-02", "2024-02-30", "out of range"},
      {"February 29 of a common year", "2006-01-02", "2023-02-29", "out of range"},
      {"April 31", "2006-01-02", "2024-04-31", "out of range"},
      {"day 0", "2006-01-02", "2024-01-00", "out of range"},
      {"unknown month name", "Jan 2 2006", "Foo 5 2024", "cannot parse"},
      {"offset without sign", "2006-01-02 -0700", "2024-03-05 0500", "cannot parse"},
      {"letters for digits", "2006-01-02", "2O24-03-05", "cannot parse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t ns = 0;
    std::string reason = ParseGoLayout(c.layout, c.value, &ns);
    EXPECT_NE(reason.find(c.want), std::string::npos) << "reason: \"" << reason << "\"";
  }
}

TEST(GoLayoutTest, FormatsWhatGoFormats) {
  const struct {
    const char* name;
    const char* layout;
    std::int64_t wallNs;
    std::int32_t offset;
    const char* abbr;
    const char* want;
  } cases[] = {
      {"RFC 3339 in UTC", "RFC3339", kMarch5, 0, "UTC", "2024-03-05T07:08:09Z"},
      {"RFC 3339 east of UTC", "RFC3339", kMarch5 + 3600 * kSecond, 3600, "CET",
       "2024-03-05T08:08:09+01:00"},
      {"numeric offset west of UTC", "15:04 -0700", kMarch5 - 5 * 3600 * kSecond, -18000, "EST",
       "02:08 -0500"},
      {"zone abbreviation", "15:04 MST", kMarch5, 0, "UTC", "07:08 UTC"},
      {"names", "Monday Mon January Jan", kMarch5, 0, "UTC", "Tuesday Tue March Mar"},
      {"padding", "_2|02|2|01|1|03|3|04|4|05|5", kMarch5, 0, "UTC", " 5|05|5|03|3|07|7|08|8|09|9"},
      {"afternoon", "3:04PM", kMarch5 + 8 * 3600 * kSecond, 0, "UTC", "3:08PM"},
      {"midnight on a twelve-hour clock", "3:04pm", kMarch5 - (7 * 3600 + 8 * 60) * kSecond, 0,
       "UTC", "12:00am"},
      {"fixed fraction", "05.000", kMarch5 + 7 * 1000000, 0, "UTC", "09.007"},
      {"trimmed fraction", "05.999", kMarch5 + 500000000, 0, "UTC", "09.5"},
      {"trimmed fraction of a whole second", "05.999", kMarch5, 0, "UTC", "09"},
      {"two-digit year", "06", kMarch5, 0, "UTC", "24"},
      {"offset with seconds in UTC", "Z07:00:00", kMarch5, 0, "UTC", "Z"},
      {"offset with seconds", "-07:00:00", kMarch5 + 3600 * kSecond, 3630, "X", "+01:00:30"},
      {"before the epoch", "2006-01-02 15:04:05", -kSecond, 0, "UTC", "1969-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatGoLayout(c.layout, c.wallNs, c.offset, c.abbr), c.want);
  }
}

TEST(GoLayoutTest, Rfc3339) {
  const struct {
    const char* text;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {"2024-03-05T07:08:09Z", true, kMarch5},
      {"2024-03-05T07:08:09.000000001Z", true, kMarch5 + 1},
      {"2024-03-05T09:08:09+02:00", true, kMarch5},
      {"2024-03-05t07:08:09z", true, kMarch5},
      {"2024-03-05 07:08:09Z", false, 0},
      {"2024-03-05T07:08:09", false, 0},
      {"2024-03-05T07:08Z", false, 0},
      {"2024-03-05T07:08:09+0200", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t ns = 0;
    EXPECT_EQ(ParseRfc3339(c.text, &ns), c.ok);
    if (c.ok) {
      EXPECT_EQ(ns, c.want);
    }
  }
}

TEST(GoLayoutTest, CivilDaysRoundTrip) {
  for (std::int64_t days : {-719468LL, -1LL, 0LL, 59LL, 11016LL, 19787LL, 2932896LL}) {
    SCOPED_TRACE(days);
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    EXPECT_EQ(DaysFromCivil(y, m, d), days);
  }
  EXPECT_EQ(DaysFromCivil(2024, 2, 29), 19782);
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
}

}  // namespace
}  // namespace tester::rego::bi
