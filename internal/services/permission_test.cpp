#include "internal/services/permission.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tester::services {
namespace {

using namespace std::chrono_literals;

class PolicyFile {
 public:
  explicit PolicyFile(const std::string& text)
      : path_((std::filesystem::temp_directory_path() /
               ("tester-policy-" + std::to_string(::getpid()) + "-" + std::to_string(next_++) +
                ".rego"))
                  .string()) {
    std::ofstream(path_) << text;
  }
  ~PolicyFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  static inline int next_ = 0;
  std::string path_;
};

std::unique_ptr<PermissionService> Load(const std::string& policy) {
  PolicyFile file(policy);
  auto [service, err] = NewPermissionService(file.path());
  EXPECT_FALSE(err) << err.Text();
  return std::move(service);
}

TEST(PermissionServiceTest, ThePolicySeesExactlyTheJsonFormOfTheInput) {
  const auto updated =
      models::Time{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h, 0};
  // Each rule allows only one exact input document.
  auto service = Load(R"(package problem.rbac
import rego.v1
default allow := false
allow if input == {"user": {"user_id": null, "role": 0, "updated_at": null}, "action": "read"}
allow if input == {"user": {"user_id": 7, "role": 1, "updated_at": null}, "action": "create"}
allow if input == {"user": {"user_id": 3, "role": 3, "updated_at": "2024-03-01T12:00:00Z"}, "action": "delete"}
allow if input == {"user": {"user_id": null, "role": null, "updated_at": null}, "action": "update"}
)");
  ASSERT_NE(service, nullptr);
  struct Case {
    const char* name;
    models::User user;
    const char* action;
    bool want;
  };
  const Case cases[] = {
      {"anonymous reads", {std::nullopt, models::RoleSpectator, std::nullopt}, "read", true},
      {"anonymous may not create",
       {std::nullopt, models::RoleSpectator, std::nullopt},
       "create",
       false},
      {"registered participant", {7, models::RoleParticipant, std::nullopt}, "create", true},
      {"stored user with a time", {3, models::RoleAdmin, updated}, "delete", true},
      {"the same user a second later",
       {3, models::RoleAdmin, models::Time{updated.instant + 1s, 0}},
       "delete",
       false},
      {"no fields at all", {}, "update", true},
      {"the action is passed as given",
       {std::nullopt, models::RoleSpectator, std::nullopt},
       "READ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(service->Allowed(Context(), c.user, c.action), c.want);
  }
  EXPECT_EQ(PolicyInput({7, models::RoleParticipant, std::nullopt}, "read").ToJson(),
            R"({"action":"read","user":{"role":1,"updated_at":null,"user_id":7}})");
}

TEST(PermissionServiceTest, AnythingButTrueIsARefusal) {
  const models::User admin{1, models::RoleAdmin, std::nullopt};
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"undefined", "allow if input.action == \"never\""},
      {"not a boolean", "allow := \"yes\""},
      {"a conflict", "allow := true if input.user.role > 0\nallow := false if input.user.role > 1"},
      {"false", "default allow := false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = Load(std::string("package problem.rbac\nimport rego.v1\n") + c.body + "\n");
    ASSERT_NE(service, nullptr);
    EXPECT_FALSE(service->Allowed(Context(), admin, "read"));
  }

  auto allowAll = Load("package problem.rbac\nimport rego.v1\nallow := true\n");
  EXPECT_TRUE(allowAll->Allowed(Context(), admin, "read"));
  auto [cancelled, cancel] = Context().WithCancel();
  cancel();
  EXPECT_FALSE(allowAll->Allowed(cancelled, admin, "read"));
}

TEST(PermissionServiceTest, APolicyThatCannotBeLoadedIsAnError) {
  auto [missing, missingErr] = NewPermissionService("/nonexistent/all.rego");
  EXPECT_FALSE(missing);
  EXPECT_EQ(missingErr.Text(), "open /nonexistent/all.rego: no such file or directory");

  PolicyFile broken("package problem.rbac\nimport rego.v1\nallow if {\n");
  auto [service, err] = NewPermissionService(broken.path());
  EXPECT_FALSE(service);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind(broken.path() + ":", 0), 0U) << err.Text();
}

}  // namespace
}  // namespace tester::services
