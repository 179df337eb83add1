// What a judge needs of the service, end to end: test groups, the FULL view, updates, the
// problem list, downloads of stored test data, creations that fail without leaving test data
// behind, and a database that holds the original tables only. The policy is the example one
// of the repository (opa/all.rego).
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "proto/problem/v1/problem.grpc.pb.h"
#include "tests/e2e/stack.h"

namespace tester::e2e {
namespace {

using namespace std::chrono_literals;
using problem::v1::CreateProblemRequest;
using problem::v1::ListProblemsRequest;
using problem::v1::ListProblemsResponse;
using problem::v1::ProblemView;
using problem::v1::ReadProblemResponse;
using problem::v1::TestingStrategy;
using Clock = std::chrono::steady_clock;

// The heading word Sum is what tests look for in the converted HTML, so it must stay in this text.
constexpr char kStatement[] =
    "\\section*{Sum}\nGiven $a$ and $b$, print $a+b$ where $0 \\le a, b \\le 10^9$.\n";
// The itemize list is opened and not closed, which makes the conversion to HTML fail; both
// creations and updates are tested with it.
constexpr char kBrokenStatement[] = "\\begin{itemize}\n\\item a\n";

// Reads a file of the source tree, named relative to its root. A file that cannot be opened gives
// an empty string and no error, so a wrong path shows only in what the caller does with the text.
std::string SourceFile(const std::string& relative) {
  // The root is the schema path with its known ending cut off: "/r/deploy/schema.sql" has 20
  // characters, 17 of them the ending, which leaves "/r/". The path must therefore end in exactly
  // deploy/schema.sql.
  std::string schema = testsupport::PgCluster::SchemaPath();
  std::ifstream in(schema.substr(0, schema.size() - std::string("deploy/schema.sql").size()) +
                   relative);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes that differ from chunk to chunk, so that misplaced pieces show.
std::string Bytes(std::size_t n, std::uint32_t seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. Each byte is the
  // low eight bits of one output, so NUL and bytes that are not valid UTF-8 occur too.
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Sets up the context of one call and must run before that call starts. A ClientContext cannot be
// used for a second call, which is why the helpers below each make their own.
void Prepare(grpc::ClientContext& ctx, const std::string& token,
             std::chrono::milliseconds timeout = 30s) {
  // The deadline is an absolute time counted from here. It turns a call that hangs into a failed
  // status instead of a test that does not end.
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  // An empty token sends no metadata at all, which is how the tests act as an anonymous caller.
  if (!token.empty()) ctx.AddMetadata("token", token);
}

// Adds one test group per pair of strategy and amount, in the order given. The message is taken by
// value, so the caller's own message is not changed.
CreateProblemRequest WithGroups(CreateProblemRequest msg,
                                const std::vector<std::pair<int, int>>& groups) {
  for (const auto& [ts, amount] : groups) {
    auto* g = msg.mutable_problem()->add_test_groups();
    // Plain integers and a cast let a test send a strategy the service must refuse, such as the 7
    // of the unknown strategy case.
    g->set_testing_strategy(static_cast<TestingStrategy>(ts));
    g->set_test_amount(amount);
  }
  return msg;
}

// GoogleTest makes a new fixture object for each test, so each test starts its own Stack. Checks
// that count the rows of a whole table rely on no other test having written to the same database.
class JudgeTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(StackOptions(SourceFile("opa/all.rego"))); }
  // Kept apart from SetUp so that a derived fixture can pass other options. It must be called from
  // SetUp: a fatal failure there makes GoogleTest skip the test body, which would otherwise use a
  // stack that did not start.
  void Start(const StackOptions& options) {
    stack_ = std::make_unique<Stack>(options);
    ASSERT_EQ(stack_->error, "");
  }

  // Returns the status unchecked, as the helpers for updates, lists and downloads do, so that a
  // test can expect a refusal as well as a success.
  grpc::Status Read(const std::string& token, std::int32_t id, ProblemView view,
                    ReadProblemResponse* resp) {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    problem::v1::ReadProblemRequest req;
    req.set_id(id);
    req.set_view(view);
    return stack_->stub().ReadProblem(&ctx, req, resp);
  }
  // Sends all four fields on each call. A test that means to change one of them has to repeat the
  // current values of the other three.
  grpc::Status Update(const std::string& token, std::int32_t id, const std::string& name,
                      const std::string& description, int timeLimit, int memoryLimit) {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    problem::v1::UpdateProblemRequest req;
    req.set_id(id);
    req.set_name(name);
    req.set_description(description);
    req.set_time_limit(timeLimit);
    req.set_memory_limit(memoryLimit);
    google::protobuf::Empty resp;
    return stack_->stub().UpdateProblem(&ctx, req, &resp);
  }
  // Page size and token go out as given, so negative sizes and made-up tokens reach the service's
  // own checks.
  grpc::Status List(const std::string& token, int pageSize, const std::string& pageToken,
                    ProblemView view, ListProblemsResponse* resp) {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    ListProblemsRequest req;
    req.set_page_size(pageSize);
    req.set_page_token(pageToken);
    req.set_view(view);
    return stack_->stub().ListProblems(&ctx, req, resp);
  }
  // Downloads the test data of id; chunks gets each message's size.
  grpc::Status Download(const std::string& token, std::int32_t id, std::string* data,
                        std::vector<std::size_t>* chunks = nullptr) {
    grpc::ClientContext ctx;
    // A whole stream runs under this one deadline, hence more time than the default 30 seconds.
    Prepare(ctx, token, 120s);
    problem::v1::ReadProblemTestsRequest req;
    req.set_id(id);
    auto reader = stack_->stub().ReadProblemTests(&ctx, req);
    problem::v1::ReadProblemTestsResponse msg;
    // Read returns false both at the normal end and on an error; only Finish tells which. What
    // arrived before an error stays in data.
    while (reader->Read(&msg)) {
      // The bytes are appended, so a caller that reuses its string has to clear it first. With a
      // null pointer the bytes are dropped and only the status counts.
      if (data != nullptr) *data += msg.chunk();
      if (chunks != nullptr) chunks->push_back(msg.chunk().size());
    }
    return reader->Finish();
  }
  // Creates a problem as the admin from a problem message followed by its chunks. A failure is
  // recorded but does not stop the test, so a test that cannot go on without the problem should
  // check the id, which starts as 0.
  std::int32_t Created(const std::vector<CreateProblemRequest>& msgs) {
    std::int32_t id = 0;
    const grpc::Status status = stack_->Create("t-admin", msgs, &id, 60s);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return id;
  }
  // Nothing of any creation is stored: no problem, no test data, no statement.
  void ExpectNothingStored() {
    // Whole tables are counted, so this holds only while the test has no other problem stored. Sql
    // gives its result as text, hence the comparison with "0" in quotes.
    EXPECT_EQ(stack_->Sql("SELECT count(*) FROM problems"), "0");
    EXPECT_EQ(stack_->Sql("SELECT count(*) FROM testgroups"), "0");
    EXPECT_EQ(stack_->Sql("SELECT count(*) FROM problem_test_data"), "0");
    EXPECT_EQ(stack_->Sql("SELECT count(*) FROM problem_test_chunks"), "0");
    EXPECT_EQ(stack_->Sql("SELECT count(*) FROM problem_statements"), "0");
  }
  // Inserts n problems by SQL (much faster than n creations), with descriptions of
  // descriptionBytes bytes.
  void InsertProblems(int n, int descriptionBytes = 10) {
    // Names start again at p1 on each call, so they are unique only within one call. Only the
    // problems table is filled: these problems have no statement HTML and no test data, and the
    // list must cope with that in the FULL view too.
    ASSERT_FALSE(
        stack_->Exec("INSERT INTO problems (name, description, time_limit, memory_limit) "
                     "SELECT 'p' || i, repeat('d', " +
                     std::to_string(descriptionBytes) + "), i, 256 FROM generate_series(1, " +
                     std::to_string(n) + ") AS i"));
  }
  // Every page of the list, following the tokens.
  std::vector<ListProblemsResponse> AllPages(int pageSize, ProblemView view) {
    std::vector<ListProblemsResponse> pages;
    std::string token;
    // The first request carries an empty token, which asks for the first page. An empty list
    // therefore still gives one page, with 0 problems in it.
    do {
      ListProblemsResponse page;
      const grpc::Status status = List("t-part", pageSize, token, view, &page);
      EXPECT_TRUE(status.ok()) << status.error_message();
      // The bound stops a service whose tokens run in a circle. The longest proper run is 51
      // pages, for 51 problems at page size 1.
      if (!status.ok() || pages.size() > 2000) break;
      // The token has to be copied out before the page is moved into the vector.
      token = page.next_page_token();
      pages.push_back(std::move(page));
    } while (!token.empty());
    return pages;
  }

  // Made in Start rather than in a constructor because the options differ between fixtures; it
  // goes away with the fixture at the end of each test.
  std::unique_ptr<Stack> stack_;
};

TEST_F(JudgeTest, GroupsComeBackInTheFullViewAndTheBasicViewIsTodaysAnswer) {
  // 3 MiB, sent below as one piece of 1 MiB and one of 2 MiB, so that joining unequal pieces in
  // order is tested as well.
  const std::string tests = Bytes(3 << 20, 1);
  const std::int32_t id =
      Created({WithGroups(Stack::ProblemMsg("sum", kStatement), {{1, 2}, {2, 0}, {1, 3}}),
               Stack::Chunk(tests.substr(0, 1 << 20)), Stack::Chunk(tests.substr(1 << 20))});
  ASSERT_GT(id, 0);
  EXPECT_EQ(stack_->OutTxt(), tests);

  ReadProblemResponse unspecified, basic, full;
  ASSERT_TRUE(Read("", id, problem::v1::PROBLEM_VIEW_UNSPECIFIED, &unspecified).ok());
  ASSERT_TRUE(Read("", id, problem::v1::PROBLEM_VIEW_BASIC, &basic).ok());
  ASSERT_TRUE(Read("", id, problem::v1::PROBLEM_VIEW_FULL, &full).ok());
  // BASIC is the answer of a read without a view, to the byte, and carries only the fields
  // that a read always had.
  EXPECT_EQ(basic.SerializeAsString(), unspecified.SerializeAsString());
  EXPECT_EQ(basic.problem().test_groups_size(), 0);
  EXPECT_EQ(basic.problem().statement_html(), "");
  EXPECT_EQ(basic.problem().test_data_size(), 0);
  EXPECT_EQ(basic.problem().name(), "sum");
  EXPECT_EQ(basic.problem().description(), kStatement);

  const auto& p = full.problem();
  ASSERT_EQ(p.test_groups_size(), 3);
  // Strategy 1 comes twice and one amount is 0, so merging groups by strategy, sorting them or
  // dropping empty ones would show.
  const std::pair<int, int> want[] = {{1, 2}, {2, 0}, {1, 3}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(p.test_groups(i).testing_strategy(), want[i].first);
    EXPECT_EQ(p.test_groups(i).test_amount(), want[i].second);
  }
  // Only the heading is looked for, so the test does not depend on the exact markup the converter
  // produces.
  EXPECT_NE(p.statement_html().find("Sum"), std::string::npos) << p.statement_html();
  EXPECT_EQ(p.test_data_size(), static_cast<std::int64_t>(tests.size()));
  // The FULL view is the BASIC one plus its own fields.
  ReadProblemResponse trimmed = full;
  // With the three extra fields cleared, the serialized bytes must match BASIC, so a difference in
  // any other field shows without naming each one.
  trimmed.mutable_problem()->clear_test_groups();
  trimmed.mutable_problem()->clear_statement_html();
  trimmed.mutable_problem()->clear_test_data_size();
  EXPECT_EQ(trimmed.SerializeAsString(), basic.SerializeAsString());
  // One row for each test of each group: 2 + 0 + 3 = 5.
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM tests"), "5");

  // Deleting the problem deletes everything of it.
  ASSERT_TRUE(stack_->Delete("t-admin", id).ok());
  ExpectNothingStored();
}

TEST_F(JudgeTest, UpdateReplacesEachFieldAndTheStatementHtml) {
  const std::int32_t id = Created({Stack::ProblemMsg("sum", kStatement)});
  struct Case {
    const char* name;
    std::string newName, description;
    int timeLimit, memoryLimit;
  };
  // Each row differs from the one before it in the named field only, and the changes add up. Order
  // matters: the two limit rows repeat the Product text to show that changing a limit leaves
  // statement and HTML alone.
  const Case cases[] = {
      {"name", "renamed", kStatement, 2000, 256},
      {"description", "renamed", "\\section*{Product}\nPrint $a \\cdot b$.\n", 2000, 256},
      {"time limit", "renamed", "\\section*{Product}\nPrint $a \\cdot b$.\n", 500, 256},
      {"memory limit", "renamed", "\\section*{Product}\nPrint $a \\cdot b$.\n", 500, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Update("t-mod", id, c.newName, c.description, c.timeLimit, c.memoryLimit).ok());
    ReadProblemResponse resp;
    ASSERT_TRUE(Read("", id, problem::v1::PROBLEM_VIEW_FULL, &resp).ok());
    EXPECT_EQ(resp.problem().name(), c.newName);
    EXPECT_EQ(resp.problem().description(), c.description);
    EXPECT_EQ(resp.problem().time_limit(), c.timeLimit);
    EXPECT_EQ(resp.problem().memory_limit(), c.memoryLimit);
    // The HTML must hold the word Product exactly when the description does: not after the first
    // row, but after the other three. Stale HTML would fail on the second row, HTML lost by a
    // limit update on the last two.
    const bool product = c.description != kStatement;
    EXPECT_EQ(resp.problem().statement_html().find("Product") != std::string::npos, product)
        << resp.problem().statement_html();
  }

  // A statement that does not convert changes nothing, with the creation's error.
  ReadProblemResponse before, after;
  ASSERT_TRUE(Read("", id, problem::v1::PROBLEM_VIEW_FULL, &before).ok());
  // Name and limits are new as well, so an update that wrote some fields before the conversion
  // failed would show in the comparison of before and after.
  const grpc::Status broken = Update("t-mod", id, "broken", kBrokenStatement, 1, 1);
  const grpc::Status brokenCreate =
      stack_->Create("t-admin", {Stack::ProblemMsg("broken", kBrokenStatement)});
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(broken.error_code(), brokenCreate.error_code());
  EXPECT_EQ(broken.error_message(), brokenCreate.error_message());
  ASSERT_TRUE(Read("", id, problem::v1::PROBLEM_VIEW_FULL, &after).ok());
  EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());

  // Only one problem exists, so this id is free. The statement is a good one, which leaves the
  // unknown id as the reason for the error; the count below shows that no statement was stored for
  // it.
  const grpc::Status missing = Update("t-mod", id + 1000, "x", kStatement, 1, 1);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND) << missing.error_message();
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM problem_statements"), "1");
}

TEST_F(JudgeTest, NulBytesInTextsAreRefusedBeforeAnythingIsStored) {
  const std::int32_t id = Created({Stack::ProblemMsg("sum", kStatement)});
  // The length is needed: built from the literal alone, the string would end at the NUL and be
  // just "a".
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    std::string problemName, description;
  };
  // Each case puts the NUL into one text and keeps the other valid, so both fields must be checked
  // on their own.
  for (const Case& c : {Case{"name", nul, kStatement}, Case{"description", "sum", nul}}) {
    SCOPED_TRACE(c.name);
    const grpc::Status created = stack_->Create(
        "t-admin", {Stack::ProblemMsg(c.problemName, c.description), Stack::Chunk("1 2\n")});
    EXPECT_EQ(created.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << created.error_message();
    EXPECT_NE(created.error_message().find("NUL"), std::string::npos) << created.error_message();
    // The limits of 1 differ from the stored ones on purpose, so that an update that got through
    // would leave a trace.
    const grpc::Status updated = Update("t-admin", id, c.problemName, c.description, 1, 1);
    EXPECT_EQ(updated.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << updated.error_message();
  }
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM problems"), "1");
  // The two columns are joined, "sum" and 2000. An update applied in spite of the NUL in the
  // description would give "sum1".
  EXPECT_EQ(stack_->Sql("SELECT name || time_limit FROM problems"), "sum2000");
}

TEST_F(JudgeTest, ListPagesThroughEveryProblemAtEveryPageSize) {
  struct Case {
    int problems, pageSize;
    std::vector<int> pages;  // problems per page
  };
  std::vector<int> fifties(20, 50);
  fifties.push_back(1);
  // In order of the number of problems, which only grows.
  const Case cases[] = {
      {0, 0, {0}},
      {1, 0, {1}},
      {50, 0, {50}},
      {50, 50, {50}},
      {51, 0, {50, 1}},
      {51, 1, {}},
      {51, 51, {51}},
      {1001, 0, fifties},
      {1001, 1000, {1000, 1}},
      {1001, 1001, {1000, 1}},
      {1001, 1234567, {1000, 1}},
  };
  int inserted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("problems " + std::to_string(c.problems) + ", page size " +
                 std::to_string(c.pageSize));
    if (c.problems > inserted) {
      InsertProblems(c.problems - inserted);
      inserted = c.problems;
    }
    for (ProblemView view : {problem::v1::PROBLEM_VIEW_BASIC, problem::v1::PROBLEM_VIEW_FULL}) {
      const auto pages = AllPages(c.pageSize, view);
      std::vector<int> sizes;
      std::vector<std::int32_t> ids;
      for (const auto& page : pages) {
        sizes.push_back(page.problems_size());
        for (const auto& p : page.problems()) ids.push_back(p.id());
      }
      if (c.pages.empty()) {
        EXPECT_EQ(sizes, std::vector<int>(static_cast<std::size_t>(c.problems), 1));
      } else {
        EXPECT_EQ(sizes, c.pages);
      }
      ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.problems));
      for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1], ids[i]);
      EXPECT_EQ(pages.back().next_page_token(), "");
    }
  }
  // Each problem as ReadProblem gives it in that view.
  ListProblemsResponse page;
  ASSERT_TRUE(List("", 1, "", problem::v1::PROBLEM_VIEW_BASIC, &page).ok());
  ReadProblemResponse read;
  ASSERT_TRUE(Read("", page.problems(0).id(), problem::v1::PROBLEM_VIEW_BASIC, &read).ok());
  EXPECT_EQ(page.problems(0).SerializeAsString(), read.problem().SerializeAsString());

  ListProblemsResponse ignored;
  const grpc::Status negative = List("", -1, "", problem::v1::PROBLEM_VIEW_BASIC, &ignored);
  EXPECT_EQ(negative.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // Among them tokens that no page gives, made in the tokens' own form: "after:-5",
  // "after:0" and "after:-2147483648".
  for (const std::string token : {"garbage!", "YWZ0ZXI6", "YWZ0ZXI6eA", "MTA", "Zm9v==",
                                  "YWZ0ZXI6LTU", "YWZ0ZXI6MA", "YWZ0ZXI6LTIxNDc0ODM2NDg"}) {
    SCOPED_TRACE(token);
    const grpc::Status bad = List("", 0, token, problem::v1::PROBLEM_VIEW_BASIC, &ignored);
    EXPECT_EQ(bad.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << bad.error_message();
  }
}

TEST_F(JudgeTest, APageOfLargeStatementsEndsEarlyButHoldsOneProblem) {
  // 700 KiB statements: four pass 3 MiB; one of 3.5 MiB fills a page alone.
  InsertProblems(9, 700 << 10);
  // p5 is a single row here, as InsertProblems ran only once in this test. It sits in the middle
  // so that there are pages both before and after the large one.
  ASSERT_FALSE(
      stack_->Exec("UPDATE problems SET description = repeat('x', 3670016) "
                   "WHERE name = 'p5'"));
  for (ProblemView view : {problem::v1::PROBLEM_VIEW_BASIC, problem::v1::PROBLEM_VIEW_FULL}) {
    const auto pages = AllPages(0, view);
    std::vector<int> sizes;
    int total = 0;
    for (const auto& page : pages) {
      sizes.push_back(page.problems_size());
      total += page.problems_size();
      // gRPC clients refuse messages above 4 MiB by default, so a larger page could not be
      // received at all.
      EXPECT_LT(page.ByteSizeLong(), 4u << 20);
    }
    EXPECT_EQ(total, 9);
    // p1 to p4 hold 2867200 bytes, and p5 with its 3670016 would take the page past 4 MiB, so it
    // begins the next. p5 and p6 together would be 4386816 bytes, still above 4194304, so p5 stays
    // alone and p6 to p9 form the last page.
    EXPECT_EQ(sizes, (std::vector<int>{4, 1, 4}));
  }
}

// A problem whose statement HTML would make its FULL view pass what a client takes by
// default (1.1 MB of LaTeX, 4.1 MB of HTML): the FULL view, read or listed, leaves the HTML
// out and says so, so that a default client reads it and pages past it; the HTML comes
// whole from ReadProblemStatement, in pieces of at most 1 MiB.
TEST_F(JudgeTest, AnOversizedStatementLeavesTheFullViewReadableByDefaultClients) {
  InsertProblems(3);
  const std::string id = stack_->Sql("SELECT min(id) + 1 FROM problems");
  ASSERT_FALSE(
      stack_->Exec("UPDATE problems SET description = repeat('l', 1100000) WHERE id = " + id +
                   ";"
                   "INSERT INTO problem_statements (problem_id, html) SELECT id, "
                   "CASE WHEN id = " +
                   id +
                   " THEN repeat('<p>x</p>', 512500) ELSE '<p>small</p>' END "
                   "FROM problems"));
  const std::int32_t big = std::stoi(id);

  ReadProblemResponse read;
  const grpc::Status status = Read("", big, problem::v1::PROBLEM_VIEW_FULL, &read);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(read.problem().statement_html(), "");
  EXPECT_TRUE(read.problem().statement_html_omitted());
  EXPECT_EQ(read.problem().description().size(), 1100000u);
  ASSERT_TRUE(Read("", big - 1, problem::v1::PROBLEM_VIEW_FULL, &read).ok());
  EXPECT_EQ(read.problem().statement_html(), "<p>small</p>");
  EXPECT_FALSE(read.problem().statement_html_omitted());

  std::vector<std::int32_t> ids;
  for (const auto& page : AllPages(0, problem::v1::PROBLEM_VIEW_FULL)) {
    for (const auto& p : page.problems()) {
      ids.push_back(p.id());
      EXPECT_EQ(p.statement_html_omitted(), p.id() == big);
    }
  }
  EXPECT_EQ(ids.size(), 3u);

  grpc::ClientContext ctx;
  Prepare(ctx, "");
  problem::v1::ReadProblemStatementRequest req;
  req.set_id(big);
  auto reader = stack_->stub().ReadProblemStatement(&ctx, req);
  problem::v1::ReadProblemStatementResponse msg;
  std::string html;
  while (reader->Read(&msg)) {
    EXPECT_LE(msg.chunk().size(), 1u << 20);
    html += msg.chunk();
  }
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_EQ(html.size(), 4100000u);
  EXPECT_EQ(html, stack_->Sql("SELECT html FROM problem_statements WHERE problem_id = " + id));

  grpc::ClientContext missingCtx;
  Prepare(missingCtx, "");
  req.set_id(big + 1000);
  auto missing = stack_->stub().ReadProblemStatement(&missingCtx, req);
  while (missing->Read(&msg)) {
  }
  EXPECT_EQ(missing->Finish().error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(JudgeTest, DownloadGivesTheUploadBackInPiecesOfAtMostOneMebibyte) {
  // Pieces of odd sizes, the empty one included, above and below 1 MiB.
  const std::string tests = Bytes((5 << 20) + 12345, 2);
  std::vector<CreateProblemRequest> msgs{Stack::ProblemMsg("sum", kStatement)};
  const std::size_t sizes[] = {1, 0, 700 << 10, (3 << 20) + 7, 333, 64 << 10};
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    msgs.push_back(Stack::Chunk(tests.substr(at, size)));
    at += size;
  }
  // The listed sizes add up to 3928405, so this last piece carries the remaining 1326820 bytes and
  // is itself above 1 MiB.
  msgs.push_back(Stack::Chunk(tests.substr(at)));
  const std::int32_t id = Created(msgs);

  std::string data;
  std::vector<std::size_t> chunks;
  const grpc::Status status = Download("t-mod", id, &data, &chunks);
  ASSERT_TRUE(status.ok()) << status.error_message();
  // Compared with EXPECT_TRUE so that a failure prints the two sizes and not megabytes of binary
  // data.
  EXPECT_TRUE(data == tests) << data.size() << " bytes instead of " << tests.size();
  // 5 MiB and 12345 bytes need six messages of at most 1 MiB. The upload came in seven pieces, so
  // the service has to cut the data anew and cannot just pass the pieces on.
  EXPECT_EQ(chunks.size(), 6u);
  for (std::size_t size : chunks) EXPECT_LE(size, 1u << 20);

  // Empty test data are stored too, and download as nothing.
  const std::int32_t empty = Created({Stack::ProblemMsg("empty", kStatement)});
  // Download appends, so the earlier bytes must go first.
  data.clear();
  ASSERT_TRUE(Download("t-mod", empty, &data).ok());
  EXPECT_EQ(data, "");

  // An unknown problem is an error, unlike the empty test data above, which download with an OK
  // status.
  EXPECT_EQ(Download("t-mod", id + 1000, nullptr).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST_F(JudgeTest, DownloadReadsRowsOfAnySizeUpToAPiece) {
  // Rows as earlier versions wrote them (up to 1 MiB each) between rows of today's size: the
  // pieces read ahead on the guess of full rows are dropped, and the bytes still come in order.
  const std::string tests = Bytes((4 << 20) + 777, 6);
  std::vector<CreateProblemRequest> msgs{Stack::ProblemMsg("mixed", kStatement)};
  for (std::size_t at = 0; at < tests.size(); at += 1 << 20) {
    msgs.push_back(Stack::Chunk(tests.substr(at, 1 << 20)));
  }
  const std::int32_t id = Created(msgs);
  const std::size_t rows[] = {8120, 1 << 20, 8120, 300000, 1, (1 << 20) - 8120, 8120};
  std::string sql =
      "CREATE TABLE whole AS SELECT test_data_id AS id, string_agg(data, ''::bytea ORDER BY seq) "
      "AS b FROM problem_test_chunks GROUP BY 1; DELETE FROM problem_test_chunks; ";
  std::size_t at = 0;
  int seq = 0;
  auto addRow = [&](std::size_t size) {
    sql += "INSERT INTO problem_test_chunks SELECT id, " + std::to_string(seq++) +
           ", substring(b FROM " + std::to_string(at + 1) + " FOR " + std::to_string(size) +
           ") FROM whole; ";
    at += size;
  };
  for (int round = 0; round < 2; ++round) {
    for (std::size_t size : rows) addRow(size);
  }
  while (at < tests.size()) addRow(std::min<std::size_t>(8120, tests.size() - at));
  ASSERT_FALSE(stack_->Exec(sql + "DROP TABLE whole"));

  std::string data;
  std::vector<std::size_t> chunks;
  const grpc::Status status = Download("t-mod", id, &data, &chunks);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_TRUE(data == tests) << data.size() << " bytes instead of " << tests.size();
  for (std::size_t size : chunks) EXPECT_LE(size, 1u << 20);
}

TEST_F(JudgeTest, ADownloadEndsCleanlyWhenCancelledOrWhenItsProblemIsDeleted) {
  const std::string tests = Bytes(24 << 20, 3);
  std::vector<CreateProblemRequest> msgs{Stack::ProblemMsg("big", kStatement)};
  for (std::size_t at = 0; at < tests.size(); at += 1 << 20) {
    msgs.push_back(Stack::Chunk(tests.substr(at, 1 << 20)));
  }
  const std::int32_t id = Created(msgs);

  {
    grpc::ClientContext ctx;
    Prepare(ctx, "t-mod");
    problem::v1::ReadProblemTestsRequest req;
    req.set_id(id);
    auto reader = stack_->stub().ReadProblemTests(&ctx, req);
    problem::v1::ReadProblemTestsResponse msg;
    ASSERT_TRUE(reader->Read(&msg));
    ctx.TryCancel();
    while (reader->Read(&msg)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The service goes on serving.
  std::string data;
  ASSERT_TRUE(Download("t-mod", id, &data).ok());
  EXPECT_TRUE(data == tests);

  // Deleted in the middle: what arrives is the start of the data, then NOT_FOUND. The
  // client's window is held small (no bandwidth probing), so that while it reads nothing
  // the service can be ahead by a few pieces only (the message in the transport, the one
  // waiting to be sent and the reads ahead), far from the data's end: the deletion lands
  // in the middle whatever the timing.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 << 10);
  auto small = problem::v1::ProblemService::NewStub(
      grpc::CreateCustomChannel(stack_->address(), grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  Prepare(ctx, "t-mod");
  problem::v1::ReadProblemTestsRequest req;
  req.set_id(id);
  auto reader = small->ReadProblemTests(&ctx, req);
  problem::v1::ReadProblemTestsResponse msg;
  ASSERT_TRUE(reader->Read(&msg));
  std::string received = msg.chunk();
  ASSERT_TRUE(stack_->Delete("t-admin", id).ok());
  while (reader->Read(&msg)) received += msg.chunk();
  const grpc::Status status = reader->Finish();
  EXPECT_TRUE(tests.compare(0, received.size(), received) == 0);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  EXPECT_LT(received.size(), tests.size() / 2);
  ExpectNothingStored();
}

// 64 downloads at once, each reading slowly, beside reads of problems: the downloads take
// their connections from a bounded share of the pool (16 by default), so the service's
// connections stay far below PostgreSQL's default 100 and every call is served.
TEST_F(JudgeTest, ManyDownloadsTakeABoundedShareOfTheDatabase) {
  const std::string tests = Bytes(6 << 20, 8);
  std::vector<CreateProblemRequest> msgs{Stack::ProblemMsg("shared", kStatement)};
  for (std::size_t at = 0; at < tests.size(); at += 1 << 20) {
    msgs.push_back(Stack::Chunk(tests.substr(at, 1 << 20)));
  }
  const std::int32_t id = Created(msgs);
  const std::string connections =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
      "pid <> pg_backend_pid()";
  std::atomic<bool> done = false;
  int most = 0;
  std::thread watcher([&] {
    while (!done) {
      most = std::max(most, std::stoi(stack_->Sql(connections)));
      std::this_thread::sleep_for(20ms);
    }
  });
  std::atomic<int> downloadsOk = 0, readsOk = 0, reads = 0;  // (POSTGRES_DOWNLOAD_CONNS 16)
  std::vector<std::thread> downloads;
  for (int i = 0; i < 64; ++i) {
    downloads.emplace_back([&] {
      grpc::ClientContext ctx;
      Prepare(ctx, "t-mod", 120s);
      problem::v1::ReadProblemTestsRequest req;
      req.set_id(id);
      auto reader = stack_->stub().ReadProblemTests(&ctx, req);
      problem::v1::ReadProblemTestsResponse msg;
      std::size_t bytes = 0;
      while (reader->Read(&msg)) {
        bytes += msg.chunk().size();
        std::this_thread::sleep_for(5ms);
      }
      if (reader->Finish().ok() && bytes == tests.size()) ++downloadsOk;
    });
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (downloadsOk.load() < 64 && reads.load() < 20000) {
        ReadProblemResponse resp;
        ++reads;
        if (Read("t-part", id, problem::v1::PROBLEM_VIEW_BASIC, &resp).ok()) ++readsOk;
      }
    });
  }
  for (auto& t : downloads) t.join();
  for (auto& t : readers) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(downloadsOk.load(), 64);
  EXPECT_EQ(readsOk.load(), reads.load());
  // The downloads' share, a connection per reader, the health check's and a few spare.
  // Each download holds at most one connection outside the share (for its caller and its
  // data's row, one after the other), beside the share itself, one per reader and the
  // health check's.
  EXPECT_LE(most, 64 + 16 + 8 + 2) << "connections at most";
  std::printf("at most %d connections; %d reads during the downloads\n", most, reads.load());
}

// Uploads that trickle (a byte at a time) hold no database connection while they wait for
// their client: with a pool of two connections and two such uploads running, reads are
// served at once, and the uploads are stored whole when they end.
TEST_F(JudgeTest, TricklingUploadsHoldNoDatabaseConnection) {
  StackOptions options(SourceFile("opa/all.rego"));
  options.serviceEnv["POSTGRES_MAX_CONNS"] = "2";
  Start(options);
  const std::int32_t readable = Created({Stack::ProblemMsg("readable", kStatement)});
  struct Upload {
    grpc::ClientContext ctx;
    problem::v1::CreateProblemResponse resp;
    std::unique_ptr<grpc::ClientWriter<CreateProblemRequest>> writer;
  };
  std::vector<std::unique_ptr<Upload>> uploads;
  for (int i = 0; i < 2; ++i) {
    auto u = std::make_unique<Upload>();
    Prepare(u->ctx, "t-mod", 60s);
    u->writer = stack_->stub().CreateProblem(&u->ctx, &u->resp);
    ASSERT_TRUE(u->writer->Write(Stack::ProblemMsg("trickle" + std::to_string(i), kStatement)));
    uploads.push_back(std::move(u));
  }
  int reads = 0;
  for (int step = 0; step < 15; ++step) {
    for (auto& u : uploads) ASSERT_TRUE(u->writer->Write(Stack::Chunk("x")));
    grpc::ClientContext ctx;
    Prepare(ctx, "t-part", 2s);
    problem::v1::ReadProblemRequest req;
    req.set_id(readable);
    ReadProblemResponse resp;
    const grpc::Status read = stack_->stub().ReadProblem(&ctx, req, &resp);
    EXPECT_TRUE(read.ok()) << "step " << step << ": " << read.error_message();
    reads += read.ok();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(reads, 15);
  for (auto& u : uploads) {
    u->writer->WritesDone();
    const grpc::Status created = u->writer->Finish();
    ASSERT_TRUE(created.ok()) << created.error_message();
    EXPECT_EQ(stack_->Sql("SELECT size FROM problem_test_data WHERE problem_id = " +
                          std::to_string(u->resp.id())),
              "15");
  }
}

// Reads of a problem start beside the caller's session lookup, but answer only after the
// policy's decision, exactly as reads one after another would: a caller who may not read is
// denied whatever the read found (a missing problem, a failing or a slow database) and does
// not wait for it; a cancelled read leaves no connection busy; a flood of callers who may
// not read leaves the others served.
class ReadOrderTest : public JudgeTest {
 protected:
  static constexpr char kModeratorsRead[] = R"(package problem.rbac
import rego.v1
default allow := false
allow if input.user.role >= 2
)";
  void SetUp() override {
    StackOptions options(kModeratorsRead);
    options.serviceEnv["POSTGRES_MAX_CONNS"] = "4";
    Start(options);
    id_ = Created({Stack::ProblemMsg("p", kStatement)});
  }
  grpc::Status ReadAs(const std::string& token, std::int32_t id,
                      std::chrono::milliseconds timeout = 5s,
                      ProblemView view = problem::v1::PROBLEM_VIEW_BASIC) {
    grpc::ClientContext ctx;
    Prepare(ctx, token, timeout);
    problem::v1::ReadProblemRequest req;
    req.set_id(id);
    req.set_view(view);
    ReadProblemResponse resp;
    return stack_->stub().ReadProblem(&ctx, req, &resp);
  }
  // Backends of the service's database that run a statement now.
  int Busy() {
    return std::stoi(
        stack_->Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                    "state = 'active' AND pid <> pg_backend_pid()"));
  }
  std::int32_t id_ = 0;
};

TEST_F(ReadOrderTest, ADeniedCallerIsDeniedWhateverTheReadFound) {
  for (ProblemView view : {problem::v1::PROBLEM_VIEW_BASIC, problem::v1::PROBLEM_VIEW_FULL}) {
    SCOPED_TRACE(view);
    EXPECT_EQ(ReadAs("t-part", id_ + 100, 5s, view).error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(ReadAs("t-mod", id_ + 100, 5s, view).error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(ReadAs("t-part", id_, 5s, view).error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_TRUE(ReadAs("t-mod", id_, 5s, view).ok());
  }
  ListProblemsResponse page;
  EXPECT_EQ(List("t-part", 0, "", problem::v1::PROBLEM_VIEW_FULL, &page).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  ASSERT_TRUE(List("t-mod", 0, "", problem::v1::PROBLEM_VIEW_FULL, &page).ok());
  EXPECT_EQ(page.problems_size(), 1);
  // A failing database: the problem's table is gone for a moment.
  ASSERT_FALSE(stack_->Exec("ALTER TABLE problems RENAME TO problems_away"));
  EXPECT_EQ(ReadAs("t-part", id_).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(List("t-part", 0, "", problem::v1::PROBLEM_VIEW_BASIC, &page).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  const grpc::Status failed = ReadAs("t-mod", id_);
  EXPECT_NE(failed.error_code(), grpc::StatusCode::OK);
  EXPECT_NE(failed.error_code(), grpc::StatusCode::PERMISSION_DENIED) << failed.error_message();
  const grpc::Status listFailed = List("t-mod", 0, "", problem::v1::PROBLEM_VIEW_BASIC, &page);
  EXPECT_NE(listFailed.error_code(), grpc::StatusCode::OK);
  EXPECT_NE(listFailed.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  ASSERT_FALSE(stack_->Exec("ALTER TABLE problems_away RENAME TO problems"));
  EXPECT_TRUE(ReadAs("t-mod", id_).ok());
}

TEST_F(ReadOrderTest, ASlowDatabaseHoldsBackOnlyTheCallersWhoMayRead) {
  // The problems' table locked by another session for 3 s.
  std::thread locker([&] {
    (void)stack_->Exec(
        "BEGIN; LOCK TABLE problems IN ACCESS EXCLUSIVE MODE; "
        "SELECT pg_sleep(3); COMMIT");
  });
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  EXPECT_EQ(ReadAs("t-part", id_, 2s).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_LT(Clock::now() - start, 1500ms) << "the denied caller waited for the read";
  // Allowed, with a deadline inside the lock: the read in flight is cut with the call.
  EXPECT_EQ(ReadAs("t-mod", id_, 500ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  locker.join();
  // No statement of the service is left running, and reads are served again.
  int busy = 1;
  for (int i = 0; i < 100 && busy > 0; ++i) {
    std::this_thread::sleep_for(50ms);
    busy = Busy();
  }
  EXPECT_EQ(busy, 0);
  EXPECT_TRUE(ReadAs("t-mod", id_).ok());
}

TEST_F(ReadOrderTest, AFloodOfDeniedCallersLeavesTheOthersServed) {
  std::atomic<bool> stop = false;
  std::vector<std::thread> flood;
  for (int i = 0; i < 32; ++i) {
    flood.emplace_back([&] {
      while (!stop) (void)ReadAs("t-part", id_, 2s);
    });
  }
  std::this_thread::sleep_for(300ms);
  int served = 0;
  for (int i = 0; i < 40; ++i) served += ReadAs("t-mod", id_, 2s).ok();
  stop = true;
  for (auto& t : flood) t.join();
  EXPECT_EQ(served, 40);
}

TEST_F(JudgeTest, FailedCreationsLeaveNoProblemAndNoTestData) {
  const std::string chunk = Bytes(1 << 20, 4);
  struct Case {
    const char* name;
    std::string token;
    std::vector<CreateProblemRequest> msgs;
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"a chunk first",
       "t-admin",
       {Stack::Chunk(chunk), Stack::Chunk(chunk)},
       grpc::StatusCode::UNKNOWN},
      {"refused",
       "t-part",
       {Stack::ProblemMsg("sum", kStatement), Stack::Chunk(chunk)},
       grpc::StatusCode::PERMISSION_DENIED},
      {"conversion failed",
       "t-admin",
       {Stack::ProblemMsg("broken", kBrokenStatement), Stack::Chunk(chunk), Stack::Chunk(chunk)},
       grpc::StatusCode::UNKNOWN},
      {"unspecified strategy",
       "t-admin",
       {WithGroups(Stack::ProblemMsg("sum", kStatement), {{1, 1}, {0, 1}}), Stack::Chunk(chunk)},
       grpc::StatusCode::INVALID_ARGUMENT},
      {"unknown strategy",
       "t-admin",
       {WithGroups(Stack::ProblemMsg("sum", kStatement), {{7, 1}}), Stack::Chunk(chunk)},
       grpc::StatusCode::INVALID_ARGUMENT},
      {"negative amount",
       "t-admin",
       {WithGroups(Stack::ProblemMsg("sum", kStatement), {{2, -1}}), Stack::Chunk(chunk)},
       grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const grpc::Status status = stack_->Create(c.token, c.msgs);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    ExpectNothingStored();
  }

  {
    SCOPED_TRACE("cancelled in the middle");
    grpc::ClientContext ctx;
    Prepare(ctx, "t-admin");
    problem::v1::CreateProblemResponse resp;
    auto writer = stack_->stub().CreateProblem(&ctx, &resp);
    ASSERT_TRUE(writer->Write(Stack::ProblemMsg("sum", kStatement)));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer->Write(Stack::Chunk(chunk)));
    std::this_thread::sleep_for(200ms);
    ctx.TryCancel();
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  {
    SCOPED_TRACE("deadline in the middle");
    grpc::ClientContext ctx;
    Prepare(ctx, "t-admin", 500ms);
    problem::v1::CreateProblemResponse resp;
    auto writer = stack_->stub().CreateProblem(&ctx, &resp);
    writer->Write(Stack::ProblemMsg("sum", kStatement));
    for (int i = 0; i < 3; ++i) writer->Write(Stack::Chunk(chunk));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  {
    SCOPED_TRACE("out.txt cannot be written");
    std::filesystem::remove(stack_->dir().path() + "/out.txt");
    stack_->dir().Write("out.txt/keep", "x");
    const grpc::Status status = stack_->Create(
        "t-admin",
        {Stack::ProblemMsg("sum", kStatement), Stack::Chunk(chunk), Stack::Chunk(chunk)});
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << status.error_message();
    std::filesystem::remove_all(stack_->dir().path() + "/out.txt");
  }
  {
    SCOPED_TRACE("the database refuses the third piece");
    ASSERT_FALSE(
        stack_->Exec("CREATE FUNCTION refuse_piece() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$ BEGIN RAISE EXCEPTION 'no room for piece %', NEW.seq; END; $$; "
                     "CREATE TRIGGER refuse_piece BEFORE INSERT ON problem_test_chunks "
                     "FOR EACH ROW WHEN (NEW.seq = 2) EXECUTE FUNCTION refuse_piece()"));
    std::vector<CreateProblemRequest> msgs{Stack::ProblemMsg("sum", kStatement)};
    for (int i = 0; i < 5; ++i) msgs.push_back(Stack::Chunk(chunk));
    const grpc::Status status = stack_->Create("t-admin", msgs);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
    EXPECT_EQ(stack_->OutTxt().size(), 5 * chunk.size());  // out.txt is written as before
    ASSERT_FALSE(stack_->Exec("DROP TRIGGER refuse_piece ON problem_test_chunks"));
  }
  // The server rolls back a transaction whose call has ended as soon as it notices.
  const auto start = Clock::now();
  while (stack_->Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND state LIKE 'idle in transaction%'") != "0" &&
         Clock::now() - start < 20s) {
    std::this_thread::sleep_for(20ms);
  }
  ExpectNothingStored();
}

TEST_F(JudgeTest, AKilledUploadLeavesNothingAfterARestart) {
  grpc::ClientContext ctx;
  Prepare(ctx, "t-admin");
  problem::v1::CreateProblemResponse resp;
  auto writer = stack_->stub().CreateProblem(&ctx, &resp);
  ASSERT_TRUE(writer->Write(Stack::ProblemMsg("sum", kStatement)));
  const std::string chunk = Bytes(1 << 20, 5);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(writer->Write(Stack::Chunk(chunk)));
  // The pieces reach the database inside the creation's transaction.
  const auto start = Clock::now();
  while (stack_->Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND xact_start IS NOT NULL AND query LIKE 'COPY problem_test_chunks%'") ==
             "0" &&
         Clock::now() - start < 20s) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(stack_->RestartService(), "");
  EXPECT_FALSE(writer->Finish().ok());

  while (stack_->Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND xact_start IS NOT NULL AND pid <> pg_backend_pid()") != "0" &&
         Clock::now() - start < 30s) {
    std::this_thread::sleep_for(20ms);
  }
  ExpectNothingStored();
  // And the restarted service creates and serves test data as before.
  const std::int32_t id = Created({Stack::ProblemMsg("sum", kStatement), Stack::Chunk(chunk)});
  std::string data;
  ASSERT_TRUE(Download("t-mod", id, &data).ok());
  EXPECT_TRUE(data == chunk);
}

TEST_F(JudgeTest, EachNewActionIsAskedOfThePolicy) {
  const std::int32_t id = Created({Stack::ProblemMsg("sum", kStatement), Stack::Chunk("1 2\n")});
  struct Case {
    const char* who;
    std::string token;
    bool judge;  // may update and download
  };
  // The same calls run for every role, so a policy that is too open fails here just as one that is
  // too strict does.
  for (const Case& c : {Case{"anonymous", "", false}, Case{"participant", "t-part", false},
                        Case{"moderator", "t-mod", true}, Case{"admin", "t-admin", true}}) {
    SCOPED_TRACE(c.who);
    const grpc::StatusCode judged =
        c.judge ? grpc::StatusCode::OK : grpc::StatusCode::PERMISSION_DENIED;
    EXPECT_EQ(Update(c.token, id, "sum", kStatement, 2000, 256).error_code(), judged);
    EXPECT_EQ(Download(c.token, id, nullptr).error_code(), judged);
    ListProblemsResponse page;
    // Listing and reading are open to everyone in the FULL view too, the anonymous caller
    // included; only updates and downloads are kept for moderators and admins.
    EXPECT_TRUE(List(c.token, 0, "", problem::v1::PROBLEM_VIEW_FULL, &page).ok());
    ReadProblemResponse full;
    EXPECT_TRUE(Read(c.token, id, problem::v1::PROBLEM_VIEW_FULL, &full).ok());
  }
  const grpc::Status refused = Download("t-part", id, nullptr);
  EXPECT_EQ(refused.error_message(), "permission error: permission denied");
}

// The same helpers on a database without the tables for statements and stored test data, as before
// those were added to the schema.
class OriginalSchemaTest : public JudgeTest {
 protected:
  // Does not call JudgeTest::SetUp, which would start a stack with all tables first. The option
  // has to be set before Start, since that is where the stack is built from it.
  void SetUp() override {
    StackOptions options(SourceFile("opa/all.rego"));
    options.judgeTables = false;
    Start(options);
  }
};

TEST_F(OriginalSchemaTest, TheSpecifiedCallsWorkAndTheNewOnesNameTheMissingTables) {
  std::int32_t id = 0;
  // Groups and chunks are still accepted here: the chunks go to out.txt, which is checked next,
  // although there is no table to store them in.
  ASSERT_TRUE(stack_
                  ->Create("t-admin",
                           {WithGroups(Stack::ProblemMsg("sum", kStatement), {{1, 2}}),
                            Stack::Chunk("1 2\n"), Stack::Chunk("3\n")},
                           &id)
                  .ok());
  EXPECT_EQ(stack_->OutTxt(), "1 2\n3\n");
  ReadProblemResponse basic;
  ASSERT_TRUE(Read("", id, problem::v1::PROBLEM_VIEW_UNSPECIFIED, &basic).ok());
  EXPECT_EQ(basic.problem().name(), "sum");

  // The error has to help the operator: it must name a table that is absent and the file to load
  // to get it.
  auto expectPrecondition = [](const grpc::Status& status) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << status.error_message();
    EXPECT_NE(status.error_message().find("problem_test_data"), std::string::npos);
    EXPECT_NE(status.error_message().find("deploy/schema.sql"), std::string::npos);
  };
  ReadProblemResponse full;
  expectPrecondition(Read("", id, problem::v1::PROBLEM_VIEW_FULL, &full));
  expectPrecondition(Update("t-admin", id, "x", kStatement, 1, 1));
  ListProblemsResponse page;
  // Even the BASIC list is refused, whereas the read without a view above works.
  expectPrecondition(List("", 0, "", problem::v1::PROBLEM_VIEW_BASIC, &page));
  expectPrecondition(Download("t-admin", id, nullptr));
  ASSERT_TRUE(stack_->Delete("t-admin", id).ok());
  // ExpectNothingStored cannot be used at this point, because it counts tables that this database
  // does not have.
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM problems"), "0");

  // Loading the schema again adds the tables and keeps every row.
  ASSERT_TRUE(stack_->Create("t-admin", {Stack::ProblemMsg("kept", kStatement)}, &id).ok());
  const std::string schema = SourceFile("deploy/schema.sql");
  ASSERT_FALSE(stack_->Exec(schema));
  // Loaded a second time to show that the script also runs when everything it creates is already
  // there.
  ASSERT_FALSE(stack_->Exec(schema));
  EXPECT_EQ(stack_->Sql("SELECT name FROM problems"), "kept");
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM testgroups"), "0");
  // Loading adds no row for the problem that already exists. The download error further down rests
  // on this.
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM problem_test_data"), "0");

  // Once restarted, the service uses them; the problem made before has no statement HTML and
  // no stored test data.
  ASSERT_EQ(stack_->RestartService(), "");
  const grpc::Status fullRead = Read("", id, problem::v1::PROBLEM_VIEW_FULL, &full);
  ASSERT_TRUE(fullRead.ok()) << fullRead.error_message();
  EXPECT_EQ(full.problem().name(), "kept");
  EXPECT_EQ(full.problem().statement_html(), "");
  EXPECT_EQ(full.problem().test_data_size(), 0);
  // A third outcome beside two seen earlier: a problem created without chunks downloads as nothing
  // with OK, and an unknown id gives NOT_FOUND, but here the problem exists and its data were not
  // stored.
  const grpc::Status none = Download("t-admin", id, nullptr);
  EXPECT_EQ(none.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << none.error_message();
  EXPECT_EQ(none.error_message(),
            "conflict error: problem " + std::to_string(id) + " has no stored test data");
  ASSERT_TRUE(List("", 0, "", problem::v1::PROBLEM_VIEW_FULL, &page).ok());
  EXPECT_EQ(page.problems_size(), 1);
}

// A gibibyte up and down, outside the default suite (disabled): run it with
// --gtest_also_run_disabled_tests; TESTER_BIG_UPLOAD sets the size in MiB (such as
// TESTER_BIG_UPLOAD=256).
TEST_F(JudgeTest, DISABLED_AGibibyteGoesUpAndComesBackByteForByte) {
  const char* given = std::getenv("TESTER_BIG_UPLOAD");
  const char* big = given == nullptr ? "1024" : given;
  constexpr std::size_t kChunk = 1 << 20;
  const std::size_t kChunks = std::atoi(big) > 1 ? static_cast<std::size_t>(std::atoi(big)) : 1024;
  const std::string random = Bytes(kChunk, 7);
  auto piece = [&random](std::size_t i) {
    std::string s = random;
    std::memcpy(s.data(), &i, sizeof i);  // every piece differs
    return s;
  };
  const auto start = Clock::now();
  grpc::ClientContext ctx;
  Prepare(ctx, "t-admin", 600s);
  problem::v1::CreateProblemResponse resp;
  auto writer = stack_->stub().CreateProblem(&ctx, &resp);
  ASSERT_TRUE(writer->Write(Stack::ProblemMsg("big", kStatement)));
  for (std::size_t i = 0; i < kChunks; ++i) ASSERT_TRUE(writer->Write(Stack::Chunk(piece(i))));
  writer->WritesDone();
  const grpc::Status created = writer->Finish();
  ASSERT_TRUE(created.ok()) << created.error_message();
  const auto uploaded = Clock::now();

  grpc::ClientContext readCtx;
  Prepare(readCtx, "t-mod", 600s);
  problem::v1::ReadProblemTestsRequest req;
  req.set_id(resp.id());
  auto reader = stack_->stub().ReadProblemTests(&readCtx, req);
  problem::v1::ReadProblemTestsResponse msg;
  std::size_t i = 0;
  bool same = true;
  while (reader->Read(&msg)) same = same && msg.chunk() == piece(i++);
  ASSERT_TRUE(reader->Finish().ok());
  EXPECT_TRUE(same);
  EXPECT_EQ(i, kChunks);
  const auto done = Clock::now();
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  std::printf("%zu MiB: upload %lld ms, download %lld ms\n", kChunks,
              static_cast<long long>(duration_cast<milliseconds>(uploaded - start).count()),
              static_cast<long long>(duration_cast<milliseconds>(done - uploaded).count()));
}

}  // namespace
}  // namespace tester::e2e
