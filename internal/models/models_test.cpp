#include "internal/models/models.h"

#include <gtest/gtest.h>

namespace tester::models {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(RoleTest, ValidAcceptsExactlyTheFourRoles) {
  for (int v : {0, 1, 2, 3}) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(Role(v).Valid());
  }
  for (int v : {4, -1, 1 << 30}) {
    SCOPED_TRACE(v);
    const errors::Err err = Role(v).Valid();
    EXPECT_TRUE(errors::Is(err, errors::ErrValidationFailed));
    EXPECT_TRUE(errors::Is(err, ErrBadRole));
    EXPECT_EQ(err.Text(), "validation error: bad role");
    EXPECT_EQ(errors::Find<errors::Error>(err)->layer(), errors::LayerService);
  }
}

TEST(RoleTest, PredicatesAndOrdering) {
  EXPECT_TRUE(RoleAdmin.IsAdmin());
  EXPECT_TRUE(RoleModerator.IsModerator());
  EXPECT_TRUE(RoleParticipant.IsParticipant());
  EXPECT_TRUE(RoleSpectator.IsSpectator());
  EXPECT_FALSE(RoleAdmin.IsModerator());
  EXPECT_TRUE(RoleModerator.AtLeast(RoleModerator));
  EXPECT_TRUE(RoleModerator.AtMost(RoleModerator));
  EXPECT_TRUE(RoleAdmin.AtLeast(RoleSpectator));
  EXPECT_FALSE(RoleSpectator.AtLeast(RoleParticipant));
  EXPECT_TRUE(Role(7).AtLeast(RoleAdmin));  // out of range compares by number

  Role original = RoleParticipant;
  std::optional<Role> copy = original.AsPointer();
  *copy = RoleAdmin;
  EXPECT_EQ(original, RoleParticipant);
}

TEST(TestingStrategyTest, ValidAcceptsOneAndTwo) {
  EXPECT_FALSE(EachTestTS.Valid());
  EXPECT_FALSE(CompleteGroupTS.Valid());
  for (int v : {0, 3, -1}) {
    SCOPED_TRACE(v);
    const errors::Err err = TestingStrategy(v).Valid();
    EXPECT_TRUE(errors::Is(err, errors::ErrValidationFailed));
    EXPECT_TRUE(errors::Is(err, ErrBadTestingStrategy));
    EXPECT_EQ(err.Text(), "validation error: bad testing strategy");
  }
}

TEST(UserJSONTest, EncodesEveryKeyInOrder) {
  const auto noon = sys_days{std::chrono::year{2024} / 3 / 1} + 12h;
  struct Case {
    const char* name;
    User user;
    std::string json;
  };
  const Case cases[] = {
      {"all absent", User{}, R"({"user_id":null,"role":null,"updated_at":null})"},
      {"registered", User{7, RoleParticipant, std::nullopt},
       R"({"user_id":7,"role":1,"updated_at":null})"},
      {"whole seconds at UTC", User{1, RoleAdmin, Time{noon, 0}},
       R"({"user_id":1,"role":3,"updated_at":"2024-03-01T12:00:00Z"})"},
      {"fraction trimmed, positive offset",
       User{2, RoleModerator, Time{noon + 120ms, 3 * 3600 + 1800}},
       R"({"user_id":2,"role":2,"updated_at":"2024-03-01T15:30:00.12+03:30"})"},
      {"nanoseconds, negative offset", User{-5, Role(9), Time{noon + 1ns, -8 * 3600}},
       R"({"user_id":-5,"role":9,"updated_at":"2024-03-01T04:00:00.000000001-08:00"})"},
      {"an offset at the end of the range",
       User{1, RoleAdmin,
            Time{std::chrono::sys_time<std::chrono::nanoseconds>::max() - std::chrono::hours(1),
                 14 * 3600}},
       R"({"user_id":1,"role":3,"updated_at":"2262-04-12T12:47:16.854775807+14:00"})"},
      {"before the epoch",
       User{0, RoleSpectator, Time{sys_days{std::chrono::year{1969} / 12 / 31} + 999ms, 0}},
       R"({"user_id":0,"role":0,"updated_at":"1969-12-31T00:00:00.999Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MarshalUserJSON(c.user), c.json);
  }
}

}  // namespace
}  // namespace tester::models
