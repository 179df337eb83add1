#include "bench/common/bench_common.h"

#include <gtest/gtest.h>

#include <optional>

namespace tester::bench {
namespace {

using std::chrono::microseconds;

TEST(BenchCommon, ParseDuration) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<microseconds> want;
  };
  const Case cases[] = {
      {"seconds", "10s", microseconds(10'000'000)},
      {"bare number is seconds", "2", microseconds(2'000'000)},
      {"fraction", "1.5s", microseconds(1'500'000)},
      {"milliseconds", "500ms", microseconds(500'000)},
      {"microseconds", "250us", microseconds(250)},
      {"minutes", "2m", microseconds(120'000'000)},
      {"zero", "0s", microseconds(0)},
      {"unknown unit", "10h", std::nullopt},
      {"negative", "-1s", std::nullopt},
      {"empty", "", std::nullopt},
      {"two dots", "1.2.3s", std::nullopt},
      {"above a day", "1441m", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseDuration(c.text), c.want);
  }
}

TEST(BenchCommon, ParseSize) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"bytes", "65536", 65536},
      {"KiB", "64KiB", 65536},
      {"K", "64K", 65536},
      {"MiB", "1MiB", 1048576},
      {"M", "256M", 268435456},
      {"GiB", "2GiB", 2147483648ULL},
      {"fraction giving whole bytes", "0.5KiB", 512},
      {"fraction of a byte", "0.3K", std::nullopt},
      {"decimal units are not binary ones", "64kB", std::nullopt},
      {"garbage", "lots", std::nullopt},
      {"above 1 TiB", "2048GiB", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSize(c.text), c.want);
  }
}

TEST(BenchCommon, IsLoopbackAddress) {
  struct Case {
    const char* name;
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:50051", true}, {"whole 127/8", "127.1.2.3:1", true},
      {"localhost", "localhost:80", true},    {"v6 loopback", "[::1]:50051", true},
      {"any v4", "0.0.0.0:50051", false},     {"other host", "10.0.0.1:50051", false},
      {"any v6", "[::]:50051", false},        {"name", "example.com:443", false},
      {"no port", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLoopbackAddress(c.address), c.want);
  }
}

TEST(BenchCommon, ProcStatusKiB) {
  const auto peak = ProcStatusKiB("VmHWM");
  ASSERT_TRUE(peak.has_value());
  EXPECT_GT(*peak, 0);
  EXPECT_FALSE(ProcStatusKiB("NoSuchField").has_value());
  EXPECT_FALSE(ProcStatusKiB("VmHWM", 0x7ffffff0).has_value());
}

}  // namespace
}  // namespace tester::bench
