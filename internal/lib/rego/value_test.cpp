#include "internal/lib/rego/value.h"

#include <gtest/gtest.h>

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

TEST(ValueTest, Utf8CountsCodePoints) {
  EXPECT_EQ(Utf8Length("héllo"), 5u);
  EXPECT_EQ(Utf8Length("\xe2\x82\xac"), 1u);
  EXPECT_EQ(Utf8Length("\xff\xfe"), 2u);  // invalid bytes count one each
}

}  // namespace
}  // namespace tester::rego
