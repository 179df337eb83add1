#include "internal/lib/rego/builtins/tzif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tester::rego::bi {
namespace {

// One local-time type of a file under construction.
struct Type {
  std::int32_t offset;
  std::uint8_t abbrIndex;
};

// The data block of a TZif file: transitions (time, type index), types and abbreviations.
struct Block {
  std::vector<std::pair<std::int64_t, std::uint8_t>> transitions;
  std::vector<Type> types;
  std::string abbrs;  // NUL-separated
};

void PutBe(std::string* out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string Header(char version, const Block& b) {
  std::string h = "TZif";
  h.push_back(version);
  h.append(15, '\0');
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  for (std::size_t n : {std::size_t{0}, std::size_t{0}, std::size_t{0}, b.transitions.size(),
                        b.types.size(), b.abbrs.size()}) {
    PutBe(&h, n, 4);
  }
  return h;
}

std::string Data(const Block& b, int timeSize) {
  std::string d;
  for (const auto& [t, type] : b.transitions) PutBe(&d, static_cast<std::uint64_t>(t), timeSize);
  for (const auto& [t, type] : b.transitions) d.push_back(static_cast<char>(type));
  for (const Type& t : b.types) {
    PutBe(&d, static_cast<std::uint32_t>(t.offset), 4);
    d.push_back(0);  // isdst
    d.push_back(static_cast<char>(t.abbrIndex));
  }
  return d + b.abbrs;
}

std::string V1(const Block& b) { return Header('\0', b) + Data(b, 4); }
// A version 2 file: v1Block first (readers of version 2 must skip it), then b in 64 bits.
std::string V2(const Block& v1Block, const Block& b) {
  return Header('2', v1Block) + Data(v1Block, 4) + Header('2', b) + Data(b, 8) + "\nCET-1\n";
}

// Summer time from 2024-03-31T01:00:00Z to 2024-10-27T01:00:00Z, as in Paris.
const Block kParis2024 = {
    {{1711846800, 1}, {1729990800, 0}},
    {{3600, 0}, {7200, 4}},
    std::string("CET\0CEST\0", 9),
};

TEST(TzifTest, ReadsOffsetsAroundTransitions) {
  // The 32-bit block of the version 2 file holds a decoy with other offsets.
  const Block decoy = {{{0, 0}}, {{-18000, 0}}, std::string("EST\0", 4)};
  const struct {
    const char* name;
    std::string data;
  } files[] = {{"version 1", V1(kParis2024)}, {"version 2", V2(decoy, kParis2024)}};
  const struct {
    std::int64_t utc;
    std::int32_t offset;
    const char* abbr;
  } instants[] = {
      {0, 3600, "CET"},            // before the first transition: the first type
      {1711846799, 3600, "CET"},   // the second before the change
      {1711846800, 7200, "CEST"},  // the change itself
      {1729990799, 7200, "CEST"},  //
      {1729990800, 3600, "CET"},   // back
      {4102444800, 3600, "CET"},   // long after the last transition
      {-4102444800, 3600, "CET"},  // long before
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    Zone z;
    ASSERT_TRUE(ParseTzif(f.data, &z));
    ASSERT_EQ(z.transitions.size(), 2u);
    for (const auto& i : instants) {
      SCOPED_TRACE(i.utc);
      const auto& [offset, abbr] = ZoneInfoAt(z, i.utc);
      EXPECT_EQ(offset, i.offset);
      EXPECT_EQ(abbr, i.abbr);
    }
  }
}

TEST(TzifTest, RefusesDamagedFiles) {
  const std::string good = V2(kParis2024, kParis2024);
  std::string badMagic = good;
  badMagic[0] = 'X';
  std::string hugeCount = V1(kParis2024);
  hugeCount[20 + 3 * 4] = '\x80';  // timecnt with the top bit set
  Block noTypes = kParis2024;
  noTypes.transitions.clear();
  noTypes.types.clear();
  Block badType = kParis2024;
  badType.transitions[1].second = 2;  // only types 0 and 1 exist
  std::string secondHeaderBad = good;
  secondHeaderBad[V1(kParis2024).size()] = 'X';

  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"header only, cut short", good.substr(0, 30)},
      {"bad magic", badMagic},
      {"version 1 data cut short", V1(kParis2024).substr(0, V1(kParis2024).size() - 3)},
      {"version 2 without its 64-bit block", good.substr(0, V1(kParis2024).size())},
      {"version 2 64-bit block cut short", good.substr(0, good.size() - 20)},
      {"second header damaged", secondHeaderBad},
      {"a count with the top bit set", hugeCount},
      {"no local-time types", V1(noTypes)},
      {"a transition to a type that does not exist", V1(badType)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Zone z;
    EXPECT_FALSE(ParseTzif(c.data, &z));
  }
}

TEST(TzifTest, AbbreviationsStayInsideTheirTable) {
  // The second type's abbreviation index points past the table's end; the third's runs to
  // the end of the table without a NUL.
  Block b = {{{10, 1}, {20, 2}}, {{0, 0}, {60, 200}, {120, 4}}, std::string("UTC\0ABCD", 8)};
  Zone z;
  ASSERT_TRUE(ParseTzif(V1(b), &z));
  EXPECT_EQ(ZoneInfoAt(z, 0).second, "UTC");
  EXPECT_EQ(ZoneInfoAt(z, 15).second, "");
  EXPECT_EQ(ZoneInfoAt(z, 25).second, "ABCD");
}

TEST(TzifTest, NamesTheSystemZones) {
  std::int32_t offset = -1;
  std::string abbr;
  ASSERT_TRUE(ZoneOffset("", 0, &offset, &abbr));
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(abbr, "UTC");
  for (const char* name : {"../../etc/passwd", "/etc/localtime", "No/Such_Zone"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ZoneOffset(name, 0, &offset, &abbr));
  }
  if (!std::filesystem::exists("/usr/share/zoneinfo/Europe/Paris")) {
    GTEST_SKIP() << "no zone database on this machine";
  }
  ASSERT_TRUE(ZoneOffset("Europe/Paris", 1719835200, &offset, &abbr));  // 2024-07-01
  EXPECT_EQ(offset, 7200);
  EXPECT_EQ(abbr, "CEST");
  ASSERT_TRUE(ZoneOffset("Europe/Paris", 1704110400, &offset, &abbr));  // 2024-01-01
  EXPECT_EQ(offset, 3600);
  EXPECT_EQ(abbr, "CET");
}

}  // namespace
}  // namespace tester::rego::bi
