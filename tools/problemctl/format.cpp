/*
 * Turns replies, statuses and numbers into the text that the commands print. Problems take one of
 * two routes: the JSON functions build an ordered tree with problemObject and serialise it with
 * dump, while the plain ones join strings directly. Both go through FormatTimestamp and
 * StrategyName, so a time or strategy reads the same in either. The view given here must be the
 * one the server was asked for, or the extra fields are printed with their default values.
 */
#include "tools/problemctl/format.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "internal/lib/rpc/status_error.h"

namespace tester::problemctl {
namespace {

constexpr std::int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z

std::string optionalTime(const ProblemReply& problem, bool created) {
  const bool present = created ? problem.has_created_at() : problem.has_updated_at();
  if (!present) return "(none)";
  return FormatTimestamp(created ? problem.created_at() : problem.updated_at());
}

// Callers pass the time even when it is absent: a protobuf getter then returns the default
// message, and present keeps that from being shown as 1970.
nlohmann::ordered_json jsonTime(bool present, const google::protobuf::Timestamp& time) {
  if (!present) return nullptr;
  return FormatTimestamp(time);
}

nlohmann::ordered_json problemObject(const ProblemReply& problem, View view) {
  // ordered_json keeps the keys in this order rather than sorting them.
  nlohmann::ordered_json object;
  object["id"] = problem.id();
  object["name"] = problem.name();
  object["description"] = problem.description();
  object["time_limit"] = problem.time_limit();
  object["memory_limit"] = problem.memory_limit();
  object["created_at"] = jsonTime(problem.has_created_at(), problem.created_at());
  object["updated_at"] = jsonTime(problem.has_updated_at(), problem.updated_at());
  if (view == View::Full) {
    // Made an array at once, so that a problem without groups gives [] and not null. In the loop,
    // nlohmann reads a list of pairs that start with strings as an object, so each group becomes
    // one.
    nlohmann::ordered_json groups = nlohmann::ordered_json::array();
    for (const auto& group : problem.test_groups()) {
      groups.push_back({{"testing_strategy", StrategyName(group.testing_strategy())},
                        {"test_amount", group.test_amount()}});
    }
    object["test_groups"] = std::move(groups);
    object["test_data_size"] = problem.test_data_size();
    object["statement_html"] = problem.statement_html();
  }
  return object;
}

std::string dump(const nlohmann::ordered_json& object) {
  // The replace handler never throws on bad UTF-8, so nothing escapes this function.
  return object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::int64_t testCount(const ProblemReply& problem) {
  std::int64_t count = 0;
  for (const auto& group : problem.test_groups()) count += group.test_amount();
  return count;
}

// Characters, not bytes: what the padding of a table cell goes by.
std::size_t width(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is 0xC3 0xA9, two
  // bytes, and counts as 1.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

}  // namespace

// Splits the seconds into a day and the time within it: 1000000000 is day 11574 and 6400 seconds,
// which gives "2001-09-09T01:46:40Z". The range check comes first, so the year fits four digits
// and the fraction nine.
std::string FormatTimestamp(const google::protobuf::Timestamp& time) {
  const std::int64_t seconds = time.seconds();
  const std::int32_t nanos = time.nanos();
  if (seconds < kMinSeconds || seconds > kMaxSeconds || nanos < 0 || nanos > 999'999'999) {
    return "invalid time (seconds " + std::to_string(seconds) + ", nanos " + std::to_string(nanos) +
           ")";
  }
  using namespace std::chrono;
  const sys_seconds point{std::chrono::seconds(seconds)};
  // floor rounds towards the past, which times before 1970 need: -1 second falls on 1969-12-31
  // with 86399 seconds left, 23:59:59. Rounding towards zero would leave a negative clock.
  const sys_days day = floor<days>(point);
  const year_month_day date{day};
  const hh_mm_ss clock{point - day};
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02uT%02d:%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  std::string text = buffer.data();
  if (nanos != 0) {
    // Nine digits with leading zeros, then the trailing zeros go: 500000000 gives ".5" and 1000
    // gives ".000001". As nanos is not 0, the loop meets another digit before it reaches the
    // point.
    std::snprintf(buffer.data(), buffer.size(), ".%09d", nanos);
    std::string fraction = buffer.data();
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  return text + "Z";
}

// Labels are padded by hand to 15 columns, so a new line needs the same width to keep the values
// aligned.
std::string FormatProblem(const ProblemReply& problem, View view) {
  std::string text;
  text += "id:            " + std::to_string(problem.id()) + "\n";
  text += "name:          " + problem.name() + "\n";
  text += "time limit:    " + std::to_string(problem.time_limit()) + " ms\n";
  text += "memory limit:  " + std::to_string(problem.memory_limit()) + " MB\n";
  text += "created at:    " + optionalTime(problem, true) + "\n";
  text += "updated at:    " + optionalTime(problem, false) + "\n";
  if (view == View::Full) {
    std::string groups;
    for (const auto& group : problem.test_groups()) {
      if (!groups.empty()) groups += ", ";
      groups += StrategyName(group.testing_strategy()) + " " + std::to_string(group.test_amount());
    }
    text += "test groups:   " + (groups.empty() ? std::string("(none)") : groups) + "\n";
    // The rounded size comes with the exact one, as in "1.5 KiB (1536 bytes)".
    text +=
        "test data:     " +
        (problem.test_data_size() == 0 ? std::string("(none)")
                                       : FormatBytes(problem.test_data_size()) + " (" +
                                             std::to_string(problem.test_data_size()) + " bytes)") +
        "\n";
    text += "html:          " +
            (problem.statement_html().empty()
                 ? std::string("(none)")
                 : FormatBytes(static_cast<std::int64_t>(problem.statement_html().size()))) +
            "\n";
  }
  if (!problem.description().empty()) {
    text += "\n" + problem.description();
    // Ends the output with a newline without doubling one that the statement already has.
    if (text.back() != '\n') text += '\n';
  }
  return text;
}

std::string ProblemJson(const ProblemReply& problem, View view) {
  return dump(problemObject(problem, view));
}

std::string StrategyName(problem::v1::TestingStrategy strategy) {
  switch (strategy) {
    case problem::v1::TESTING_STRATEGY_UNSPECIFIED:
      return "unspecified";
    case problem::v1::EACH_TEST:
      return "each_test";
    case problem::v1::COMPLETE_GROUP:
      return "complete_group";
    default:
      return std::to_string(static_cast<int>(strategy));
  }
}

// Builds all rows before any text, because a column's width depends on every cell in it. The
// header row fixes the number of columns and the size of widths, so each title needs exactly one
// cell in every problem's row, in the same order and under the same view.
std::string FormatProblemTable(const std::vector<ProblemReply>& problems, View view) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"ID", "NAME", "TIME LIMIT", "MEMORY LIMIT", "CREATED AT"});
  if (view == View::Full) {
    for (const char* title : {"GROUPS", "TESTS", "TEST DATA"}) rows.back().emplace_back(title);
  }
  for (const ProblemReply& problem : problems) {
    std::string created = "(none)";
    if (problem.has_created_at()) {
      google::protobuf::Timestamp second = problem.created_at();
      // Only positive nanos are dropped: a negative value stays, so that FormatTimestamp still
      // reports the time as invalid.
      if (second.nanos() > 0) second.set_nanos(0);
      created = FormatTimestamp(second);
    }
    rows.push_back({std::to_string(problem.id()), problem.name(),
                    std::to_string(problem.time_limit()) + " ms",
                    std::to_string(problem.memory_limit()) + " MB", created});
    if (view == View::Full) {
      rows.back().push_back(std::to_string(problem.test_groups_size()));
      rows.back().push_back(std::to_string(testCount(problem)));
      rows.back().push_back(problem.test_data_size() == 0 ? "-"
                                                          : FormatBytes(problem.test_data_size()));
    }
  }
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Pads to the column's width plus a gap of two: "ab" under "NAME", if nothing is wider, gets
      // 4 - 2 + 2 = 4 spaces. The last cell gets none, so lines have no padding at their end.
      if (i + 1 < row.size()) line += std::string(widths[i] - width(row[i]) + 2, ' ');
    }
    text += line + "\n";
  }
  return text;
}

std::string ProblemListJson(const std::vector<ProblemReply>& problems,
                            const std::string& nextPageToken, View view) {
  nlohmann::ordered_json object;
  // Set before the loop, so that an empty list is written as [] rather than left out.
  object["problems"] = nlohmann::ordered_json::array();
  for (const ProblemReply& problem : problems) {
    object["problems"].push_back(problemObject(problem, view));
  }
  object["next_page_token"] = nextPageToken;
  return dump(object);
}

std::string FormatStatus(const grpc::Status& status) {
  std::string name(rpc::CodeName(status.error_code()));
  // The bare name "Code" does not say which code it was, so the number is added, as in "Code(42)".
  if (name == "Code") name += "(" + std::to_string(static_cast<int>(status.error_code())) + ")";
  if (status.error_message().empty()) return name;
  return name + ": " + status.error_message();
}

std::string FormatBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  constexpr std::array<std::string_view, 4> kUnits = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // The division in the loop's first part makes unit 0 mean KiB: 3145728 becomes 3072, then 3 with
  // unit 1, "3.0 MiB". The loop stops at the last unit, so larger sizes are given as many TiB.
  for (value /= 1024; value >= 1024 && unit + 1 < kUnits.size(); value /= 1024) ++unit;
  std::array<char, 32> buffer{};
  // data() may serve as a C string here because each view covers a whole literal, which ends in a
  // null character.
  std::snprintf(buffer.data(), buffer.size(), "%.1f %s", value, kUnits[unit].data());
  return buffer.data();
}

std::string FormatSeconds(double seconds) {
  std::array<char, 32> buffer{};
  // Written as a negation so that NaN, which fails every comparison, becomes 0 along with negative
  // values.
  if (!(seconds >= 0)) seconds = 0;
  if (seconds < 10) {
    std::snprintf(buffer.data(), buffer.size(), "%.1fs", seconds);
    return buffer.data();
  }
  // Rounded before it is split, so 59.6 becomes 60 and prints "1m00s", not "60s". From an hour on
  // the seconds are dropped: 3725 gives 3725 / 3600 = 1 and 62 % 60 = 2, "1h02m".
  const auto whole = static_cast<long long>(std::llround(seconds));
  if (whole < 60) {
    std::snprintf(buffer.data(), buffer.size(), "%llds", whole);
  } else if (whole < 3600) {
    std::snprintf(buffer.data(), buffer.size(), "%lldm%02llds", whole / 60, whole % 60);
  } else {
    std::snprintf(buffer.data(), buffer.size(), "%lldh%02lldm", whole / 3600, whole / 60 % 60);
  }
  return buffer.data();
}

// Decodes one character per turn: the lead byte gives the length and the top bits, and each
// continuation byte adds six more. For 0xC3 0xA9 that is 3, then 3 * 64 + 41 = 233, which is "é".
bool IsUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      point = lead & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a character cut off at the end of text is
    // refused without reading past it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. 0xC0 0xAF decodes to
    // 0x2F, below the 0x80 for two bytes, and is refused.
    constexpr std::array<std::uint32_t, 5> kMinimum = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kMinimum[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;  // overlong form, beyond Unicode, or a surrogate
    }
    i += length;
  }
  return true;
}

}  // namespace tester::problemctl
