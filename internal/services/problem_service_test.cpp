#include "internal/services/problem_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/models/call_user.h"

namespace tester::services {
namespace {

struct FakePolicy final : IPermissionService {
  bool answer = true;
  std::vector<std::pair<models::User, std::string>> asked;
  bool Allowed(const Context&, const models::User& user, std::string_view action) override {
    asked.emplace_back(user, std::string(action));
    return answer;
  }
};

struct FakePandoc final : PandocClient {
  errors::Err err;
  std::vector<std::string> texts;
  errors::Result<std::string> ConvertLatexToHtml5(const Context&, std::string_view text) override {
    texts.emplace_back(text);
    if (err) return {{}, err};
    return {"<p>converted</p>", nullptr};
  }
};

// Records every call; answers with `err` and the canned values.
struct FakeStorage final : ProblemStorage {
  errors::Err err;
  std::vector<std::string> calls;
  models::Problem problem;  // last problem received, and what ReadProblemById gives
  std::vector<models::TestGroupData> groups;
  std::int32_t id = 0;  // last id received

  errors::Result<std::int32_t> CreateProblem(const Context&, const models::Problem& p,
                                             const std::vector<models::TestGroupData>& g) override {
    calls.emplace_back("CreateProblem");
    problem = p;
    groups = g;
    return {err ? 0 : 42, err};
  }
  errors::Result<models::Problem> ReadProblemById(const Context&, std::int32_t i) override {
    calls.emplace_back("ReadProblemById");
    id = i;
    if (err) return {{}, err};
    return {problem, nullptr};
  }
  errors::Err UpdateProblem(const Context&, const models::Problem& p) override {
    calls.emplace_back("UpdateProblem");
    problem = p;
    return err;
  }
  errors::Err DeleteProblem(const Context&, std::int32_t i) override {
    calls.emplace_back("DeleteProblem");
    id = i;
    return err;
  }

  errors::Err missing;  // what MissingTables gives
  std::string html;     // last statement HTML received
  errors::Err MissingTables() const override { return missing; }
  errors::Result<std::unique_ptr<ProblemDraft>> BeginProblem(const Context&) override {
    calls.emplace_back("BeginProblem");
    return {nullptr, err};
  }
  errors::Err UpdateProblem(const Context&, const models::Problem& p,
                            std::string_view statementHtml) override {
    calls.emplace_back("UpdateProblem");
    problem = p;
    html = statementHtml;
    return err;
  }
  errors::Result<std::pair<models::Problem, models::ProblemDetails>> ReadFullProblem(
      const Context&, std::int32_t i) override {
    calls.emplace_back("ReadFullProblem");
    id = i;
    return {{problem, {}}, err};
  }
  errors::Result<std::string> ReadStatementHtml(const Context&, std::int32_t i) override {
    calls.emplace_back("ReadStatementHtml");
    id = i;
    return {html, err};
  }
  errors::Result<models::ProblemPage> ListProblems(const Context&,
                                                   const models::ProblemPageQuery&) override {
    calls.emplace_back("ListProblems");
    return {{}, err};
  }
  errors::Result<std::unique_ptr<transport::TestDataReader>> ReadTestData(const Context&,
                                                                          std::int32_t i) override {
    calls.emplace_back("ReadTestData");
    id = i;
    return {nullptr, err};
  }
};

models::Problem sampleProblem() {
  models::Problem p;
  p.Id = 7;
  p.Name = "A+B";
  p.Description = R"(Compute $a+b$ \textbf{fast}.)";
  p.TimeLimit = 1000;
  p.MemoryLimit = 256;
  return p;
}

class ProblemServiceTest : public ::testing::Test {
 protected:
  ProblemServiceTest()
      : caller_(std::make_shared<const models::User>(models::User{5, models::Role(1), {}})),
        ctx_(Context().WithValue(std::string(models::CallUserKey), models::UserRef(caller_))) {}

  FakeStorage storage_;
  FakePandoc pandoc_;
  FakePolicy policy_;
  std::unique_ptr<ProblemService> service_ = NewProblemService(storage_, pandoc_, policy_);
  std::shared_ptr<const models::User> caller_;
  Context ctx_;
};

struct Operation {
  const char* name;
  const char* action;
  const char* storageCall;  // nullptr for the checks alone
  std::function<errors::Err(ProblemService&, const Context&)> run;
};

const std::vector<Operation>& operations() {
  static const std::vector<Operation> ops = {
      {"CanCreateProblem", "create", nullptr,
       [](ProblemService& s, const Context& c) { return s.CanCreateProblem(c); }},
      {"CanReadProblemById", "read", nullptr,
       [](ProblemService& s, const Context& c) { return s.CanReadProblemById(c); }},
      {"CanUpdateProblem", "update", nullptr,
       [](ProblemService& s, const Context& c) { return s.CanUpdateProblem(c); }},
      {"CanDeleteProblem", "delete", nullptr,
       [](ProblemService& s, const Context& c) { return s.CanDeleteProblem(c); }},
      {"CreateProblem", "create", "CreateProblem",
       [](ProblemService& s, const Context& c) { return s.CreateProblem(c, sampleProblem()).err; }},
      {"ReadProblemById", "read", "ReadProblemById",
       [](ProblemService& s, const Context& c) { return s.ReadProblemById(c, 7).err; }},
      {"UpdateProblem", "update", "UpdateProblem",
       [](ProblemService& s, const Context& c) { return s.UpdateProblem(c, sampleProblem()); }},
      {"DeleteProblem", "delete", "DeleteProblem",
       [](ProblemService& s, const Context& c) { return s.DeleteProblem(c, 7); }},
      {"ReadProblemStatement", "read", "ReadStatementHtml",
       [](ProblemService& s, const Context& c) { return s.ReadProblemStatement(c, 7).err; }},
      {"ReadFullProblemById", "read", "ReadFullProblem",
       [](ProblemService& s, const Context& c) { return s.ReadFullProblemById(c, 7).err; }},
  };
  return ops;
}

TEST_F(ProblemServiceTest, PermittedOperationAsksPolicyWithCallerThenReachesStorage) {
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.name);
    storage_.calls.clear();
    policy_.asked.clear();

    EXPECT_FALSE(op.run(*service_, ctx_));

    ASSERT_EQ(policy_.asked.size(), 1u);
    EXPECT_EQ(policy_.asked[0].first, *caller_);
    EXPECT_EQ(policy_.asked[0].second, op.action);
    if (op.storageCall == nullptr) {
      EXPECT_TRUE(storage_.calls.empty());
    } else {
      EXPECT_EQ(storage_.calls, std::vector<std::string>{op.storageCall});
    }
  }
}

TEST_F(ProblemServiceTest, RefusalTouchesNothing) {
  struct Case {
    const char* name;
    bool withUser;
  };
  for (const Case& c : {Case{"policy says no", true}, Case{"no caller in the context", false}}) {
    for (const Operation& op : operations()) {
      SCOPED_TRACE(std::string(c.name) + ": " + op.name);
      policy_.answer = false;
      policy_.asked.clear();

      errors::Err err = op.run(*service_, c.withUser ? ctx_ : Context());

      EXPECT_TRUE(errors::Is(err, errors::ErrNoPermission));
      EXPECT_EQ(err.Text(), "permission error: permission denied");
      const auto* layered = dynamic_cast<const errors::Error*>(err.get());
      ASSERT_NE(layered, nullptr);
      EXPECT_EQ(layered->layer(), errors::LayerService);
      EXPECT_FALSE(layered->src());
      EXPECT_EQ(policy_.asked.size(), c.withUser ? 1u : 0u);
      EXPECT_TRUE(storage_.calls.empty());
      EXPECT_TRUE(pandoc_.texts.empty());
    }
  }
}

TEST_F(ProblemServiceTest, CreateStoresLatexUnchangedWithoutGroups) {
  models::Problem problem = sampleProblem();

  auto [id, err] = service_->CreateProblem(ctx_, problem);

  EXPECT_FALSE(err);
  EXPECT_EQ(id, 42);
  EXPECT_EQ(pandoc_.texts, std::vector<std::string>{*problem.Description});
  EXPECT_EQ(storage_.problem, problem);
  EXPECT_TRUE(storage_.groups.empty());
}

TEST_F(ProblemServiceTest, FailedConversionStoresNothingAndReturnsItsError) {
  pandoc_.err = errors::New("pandoc server answered 500 Internal Server Error: bad latex");

  auto [id, err] = service_->CreateProblem(ctx_, sampleProblem());

  EXPECT_EQ(err, pandoc_.err);
  EXPECT_EQ(id, 0);
  EXPECT_TRUE(storage_.calls.empty());
}

// The groups and tests of one problem are capped, at the edges exactly.
TEST_F(ProblemServiceTest, NewProblemsAreCheckedAgainstTheCaps) {
  using models::TestGroupData;
  const TestGroupData one{models::EachTestTS, 1};
  struct Case {
    const char* name;
    std::vector<TestGroupData> groups;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"as many groups as allowed", std::vector<TestGroupData>(models::kMaxTestGroups, one), ""},
      {"one group more", std::vector<TestGroupData>(models::kMaxTestGroups + 1, one),
       "validation error: a problem can have at most 1000 test groups"},
      {"as many tests as allowed",
       {{models::EachTestTS, 60'000}, {models::CompleteGroupTS, 40'000}},
       ""},
      {"one test more",
       {{models::EachTestTS, 60'000}, {models::CompleteGroupTS, 40'001}},
       "validation error: a problem can have at most 100000 tests"},
      {"one group that asks for every id",
       {{models::EachTestTS, 2147483647}},
       "validation error: a problem can have at most 100000 tests"},
      {"groups whose sum passes 32 bits",
       {{models::EachTestTS, 2147483647}, {models::EachTestTS, 2147483647}},
       "validation error: a problem can have at most 100000 tests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Err err = service_->CheckNewProblem(sampleProblem(), c.groups);
    EXPECT_EQ(err ? err.Text() : "", c.refusal);
    EXPECT_EQ(static_cast<bool>(err) && errors::Is(err, errors::ErrValidationFailed),
              !c.refusal.empty());
  }
}

TEST_F(ProblemServiceTest, StorageResultsAndErrorsPassThrough) {
  models::Problem stored = sampleProblem();
  storage_.problem = stored;
  auto read = service_->ReadProblemById(ctx_, 7);
  EXPECT_FALSE(read.err);
  EXPECT_EQ(read.value, stored);
  EXPECT_EQ(storage_.id, 7);

  storage_.err = errors::StorageError(nullptr, errors::ErrNotFound, "problem not found");
  for (const Operation& op : operations()) {
    if (op.storageCall == nullptr) continue;
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(*service_, ctx_), storage_.err);
  }
}

}  // namespace
}  // namespace tester::services
