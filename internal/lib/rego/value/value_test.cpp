#include "internal/lib/rego/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace tester::rego {
namespace {

Value Json(const std::string& text) {
  auto r = ParseJson(text);
  EXPECT_FALSE(r.err) << text << ": " << r.err.Text();
  return r.value;
}

TEST(ValueTest, NumbersCompareByValueAcrossKinds) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    int cmp;
  };
  const Case cases[] = {
      {"int and decimal", "1", "1.0", 0},
      {"int and exponent", "1000", "1e3", 0},
      {"decimal order", "1.5", "2", -1},
      {"negative", "-1", "-0.5", -1},
      {"beyond 64 bits", "18446744073709551617", "18446744073709551616", 1},
      {"big and decimal", "18446744073709551616", "18446744073709551616.0", 0},
      {"tiny decimals", "0.1000000000000000000001", "0.1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Compare(Json(c.a), Json(c.b)), c.cmp);
  }
}

TEST(ValueTest, TotalOrderAcrossKinds) {
  // null < booleans < numbers < strings < arrays < objects < sets.
  std::vector<Value> ordered = {Value::Null(),
                                Value::Bool(false),
                                Value::Bool(true),
                                Value::Int(-5),
                                Value::NumberFromText("2.5"),
                                Value::String(""),
                                Value::String("a"),
                                Value::Array({}),
                                Value::Array({Value::Int(1)}),
                                Value::Object({}),
                                Value::Object({{Value::String("a"), Value::Int(1)}}),
                                Value::Set({}),
                                Value::Set({Value::Int(1)})};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      SCOPED_TRACE(ordered[i].ToString() + " vs " + ordered[j].ToString());
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(ordered[i], ordered[j]), want);
    }
  }
}

TEST(ValueTest, JsonKeepsNumbersExact) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[1.50,-0.0,2.5e10]})", R"({"a":[1.50,-0.0,2.5e10],"b":1})"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-9223372036854775808", "-9223372036854775808"},
      {R"("caf\u00e9\n")", R"("café\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Json(c.in).ToJson(), c.out);
  }
  EXPECT_TRUE(ParseJson("{\"a\":").err);
  EXPECT_TRUE(ParseJson("[1,]").err);
}

TEST(ValueTest, ArithmeticIsExact) {
  EXPECT_EQ(NumAdd(Json("9223372036854775807"), Value::Int(1)).ToJson(), "9223372036854775808");
  EXPECT_EQ(NumMul(Json("0.1"), Value::Int(3)).ToJson(), "0.3");
  EXPECT_EQ(NumDiv(Value::Int(7), Value::Int(2)).ToJson(), "3.5");
  EXPECT_EQ(NumDiv(Value::Int(6), Value::Int(3)).ToJson(), "2");
  EXPECT_FALSE(NumDiv(Value::Int(1), Value::Int(0)).defined());
  EXPECT_EQ(NumRound(Json("-2.5")).ToJson(), "-3");
  EXPECT_EQ(NumFloor(Json("-2.5")).ToJson(), "-3");
  EXPECT_EQ(NumCeil(Json("2.1")).ToJson(), "3");
}

TEST(ValueTest, SetsAndObjectsAreCanonical) {
  Value s = Value::Set({Value::Int(2), Value::NumberFromText("1.0"), Value::Int(1), Value::Int(2)});
  EXPECT_EQ(s.Items().size(), 2u);
  EXPECT_TRUE(s.Contains(Value::Int(1)));
  Value o =
      Value::Object({{Value::String("b"), Value::Int(1)}, {Value::String("a"), Value::Int(2)}});
  EXPECT_EQ(o.ToJson(), R"({"a":2,"b":1})");
  ASSERT_NE(o.Find("b"), nullptr);
  EXPECT_EQ(*o.Find("b"), Value::Int(1));
  EXPECT_EQ(o.Find("c"), nullptr);
  EXPECT_EQ(Value::Set({}).ToString(), "set()");
}

// A guard whose predicate says stop from its stopAt-th question on (never when 0).
struct CountingGuard {
  explicit CountingGuard(int n) : stopAt(n) {}
  static bool Stop(void* self) {
    auto* g = static_cast<CountingGuard*>(self);
    return ++g->asked >= g->stopAt && g->stopAt > 0;
  }
  int stopAt;
  int asked = 0;
  SortInterrupt guard{&CountingGuard::Stop, this};
};

// Members in a scrambled order, each key about three times, with the index as the value.
MemberList Scrambled(std::size_t n) {
  MemberList m;
  for (std::size_t i = 0; i < n; ++i) {
    m.emplace_back(Value::Int(static_cast<std::int64_t>((i * 7919) % (n / 3 + 1))),
                   Value::Int(static_cast<std::int64_t>(i)));
  }
  return m;
}

ValueList Keys(const MemberList& m) {
  ValueList keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  return keys;
}

TEST(SortInterruptTest, SortsUnderAGuardAsWithout) {
  auto byKey = [](const Member& a, const Member& b) { return a.first < b.first; };
  for (std::size_t n : {kSortSlice, kSortSlice + 1, 5 * kSortSlice + 12345}) {
    SCOPED_TRACE(n);
    const MemberList members = Scrambled(n);
    const std::string wantSet = Value::Set(Keys(members)).ToJson();
    const std::string wantObject = Value::Object(members).ToJson();
    MemberList wantSorted = members;
    std::stable_sort(wantSorted.begin(), wantSorted.end(), byKey);

    CountingGuard g(0);
    EXPECT_EQ(Value::Set(Keys(members)).ToJson(), wantSet);
    const Value object = Value::Object(members);
    EXPECT_EQ(object.ToJson(), wantObject);
    MemberList sorted = members;
    ASSERT_TRUE(InterruptibleStableSort(sorted, byKey));
    EXPECT_TRUE(sorted == wantSorted);
    EXPECT_EQ(g.asked > 0, n > kSortSlice);
    EXPECT_FALSE(g.guard.interrupted());

    // For duplicate keys the last wins.
    std::map<std::int64_t, std::int64_t> last;
    for (const auto& [k, v] : members) last[k.AsInt64()] = v.AsInt64();
    ASSERT_EQ(object.Size(), last.size());
    for (const auto& [k, v] : object.Members()) EXPECT_EQ(v.AsInt64(), last[k.AsInt64()]);
  }
}

TEST(SortInterruptTest, TheInnermostGuardStopsLargeSorts) {
  const MemberList members = Scrambled(4 * kSortSlice);
  const MemberList small(members.begin(), members.begin() + kSortSlice);
  struct Case {
    const char* name;
    int stopAt;
  };
  // The guard is asked before each of the four slices, then as the merges go.
  const Case cases[] = {{"before the first slice", 1}, {"while merging", 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingGuard outer(1);
    {
      CountingGuard inner(c.stopAt);
      EXPECT_FALSE(Value::Set(Keys(members)).defined());
      EXPECT_TRUE(inner.guard.interrupted());
      EXPECT_EQ(inner.asked, c.stopAt);
      EXPECT_TRUE(Value::Set(Keys(small)).defined());
      EXPECT_TRUE(Value::Object(small).defined());
      EXPECT_EQ(inner.asked, c.stopAt);  // small collections never ask
    }
    EXPECT_EQ(outer.asked, 0);
    EXPECT_FALSE(outer.guard.interrupted());
    EXPECT_FALSE(Value::Object(members).defined());
    EXPECT_TRUE(outer.guard.interrupted());
  }
  EXPECT_EQ(Value::Object(members).Size(), members.size() / 3 + 1);  // no guard left
}

TEST(ValueTest, Utf8CountsCodePoints) {
  EXPECT_EQ(Utf8Length("héllo"), 5u);
  EXPECT_EQ(Utf8Length("\xe2\x82\xac"), 1u);
  EXPECT_EQ(Utf8Length("\xff\xfe"), 2u);  // invalid bytes count one each
}

}  // namespace
}  // namespace tester::rego
