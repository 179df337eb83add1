#include "internal/transport/server.h"

#include <arpa/inet.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/lib/rpc/status_error.h"
#include "internal/transport/timestamp.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "proto/grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "proto/problem/v1/problem.grpc.pb.h"
#include "tests/protos/std_services.h"

namespace tester::transport {
namespace {

using errors::Err;
using errors::Result;
using namespace std::chrono_literals;

models::UserRef CallerOf(const Context& ctx) {
  const std::any* value = ctx.Value(models::CallUserKey);
  return value ? std::any_cast<models::UserRef>(*value) : nullptr;
}

// Records what reaches the problem service; answers as configured.
class FakeProblems final : public ProblemService {
 public:
  Err CanCreateProblem(const Context& ctx) override {
    Seen(ctx);
    std::lock_guard lock(mu);
    return canCreate;
  }
  Result<std::int32_t> CreateProblem(const Context& ctx, const models::Problem& p) override {
    Seen(ctx);
    std::lock_guard lock(mu);
    created.push_back(p);
    if (ctx.Done()) {
      ++doneCreations;
      return {0, errors::New("conversion abandoned")};
    }
    return {createErr ? 0 : 41 + static_cast<int>(created.size()), createErr};
  }
  Err DeleteProblem(const Context& ctx, std::int32_t id) override {
    Seen(ctx);
    std::lock_guard lock(mu);
    deleted.push_back(id);
    return deleteErr;
  }
  Result<models::Problem> ReadProblemById(const Context& ctx, std::int32_t id) override {
    Seen(ctx);
    if (readsUntilDone) {
      while (!ctx.Done()) std::this_thread::sleep_for(5ms);
      // Long enough for gRPC to have marked the call as ended too.
      std::this_thread::sleep_for(200ms);
      return {{}, errors::StorageError(ctx.Err(), errors::ErrInternal, "read abandoned")};
    }
    std::lock_guard lock(mu);
    readIds.push_back(id);
    return {stored, readErr};
  }
  Err UpdateProblem(const Context&, const models::Problem&) override { return nullptr; }
  Err CheckNewProblem(const models::Problem&, const std::vector<models::TestGroupData>&) override {
    return nullptr;
  }
  // Keeps no test data; finishing is CreateProblem, as the real service does without them.
  class Creation final : public ProblemCreation {
   public:
    explicit Creation(FakeProblems& problems) : problems_(problems) {}
    Err Append(const Context&, std::string_view) override { return nullptr; }
    Result<std::int32_t> Finish(const Context& ctx, const models::Problem& p,
                                const std::vector<models::TestGroupData>&) override {
      return problems_.CreateProblem(ctx, p);
    }

   private:
    FakeProblems& problems_;
  };
  Result<std::unique_ptr<ProblemCreation>> BeginCreation(const Context&) override {
    return {std::make_unique<Creation>(*this), nullptr};
  }
  Result<std::pair<models::Problem, models::ProblemDetails>> ReadFullProblemById(
      const Context&, std::int32_t) override {
    return {{}, errors::New("not faked")};
  }
  Result<models::ProblemPage> ListProblems(const Context&,
                                           const models::ProblemPageQuery&) override {
    return {{}, errors::New("not faked")};
  }
  // Test data of `pieces` pieces of 1 MiB; readersAlive counts the readers not yet dropped.
  class Reader final : public transport::TestDataReader {
   public:
    Reader(int pieces, std::atomic<int>& alive) : left_(pieces), alive_(alive) { ++alive_; }
    ~Reader() override { --alive_; }
    Result<std::optional<std::string>> Next(const Context&) override {
      if (left_ == 0) return {std::nullopt, nullptr};
      --left_;
      return {std::string(models::kTestDataChunkBytes, 't'), nullptr};
    }

   private:
    int left_;
    std::atomic<int>& alive_;
  };
  Result<std::unique_ptr<transport::TestDataReader>> ReadProblemTests(const Context&,
                                                                      std::int32_t) override {
    if (testPieces == 0) return {nullptr, errors::New("not faked")};
    return {std::make_unique<Reader>(testPieces, readersAlive), nullptr};
  }
  int testPieces = 0;  // 0: downloads fail
  std::atomic<int> readersAlive{0};
  Result<std::string> ReadProblemStatement(const Context&, std::int32_t) override {
    return {"", errors::New("not faked")};
  }

  void Seen(const Context& ctx) {
    std::lock_guard lock(mu);
    lastCaller = CallerOf(ctx);
  }

  std::mutex mu;
  Err canCreate, createErr, deleteErr, readErr;
  models::Problem stored;
  std::vector<models::Problem> created;
  std::vector<std::int32_t> deleted, readIds;
  models::UserRef lastCaller;
  int doneCreations = 0;
  std::atomic<bool> readsUntilDone{false};  // reads wait for their call to end
};

class FakeSessions final : public SessionClient {
 public:
  // While held, a lookup waits: Read until Release, ReadAsync (which returns at once) until
  // AnswerHeld.
  Result<session::v1::ReadSessionResponse> Read(const Context&,
                                                const session::v1::ReadSessionRequest& r) override {
    std::unique_lock lock(mu);
    ++waiting;
    released.wait(lock, [&] { return !held; });
    --waiting;
    return answer(r);
  }
  void ReadAsync(const Context& ctx, const session::v1::ReadSessionRequest& r,
                 ReadDone done) override {
    {
      std::lock_guard lock(mu);
      if (held) {
        ++waiting;
        heldLookups.emplace_back(r, std::move(done));
        return;
      }
    }
    done(Read(ctx, r));
  }
  // Ends the hold: Read answers, and so does a ReadAsync from now on.
  void Release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    released.notify_all();
  }
  // Answers the lookups ReadAsync held, one after the other, on this thread.
  void AnswerHeld() {
    std::vector<std::pair<session::v1::ReadSessionRequest, ReadDone>> lookups;
    {
      std::lock_guard lock(mu);
      lookups.swap(heldLookups);
      waiting -= static_cast<int>(lookups.size());
    }
    for (auto& [request, done] : lookups) done(Read(Context(), request));
  }
  std::mutex mu;
  std::condition_variable released;
  bool held = false;
  int waiting = 0;  // lookups not answered yet
  std::vector<std::pair<session::v1::ReadSessionRequest, ReadDone>> heldLookups;
  bool down = false;
  std::map<std::string, std::optional<std::int32_t>> sessions;  // nullopt: no user_id sent
  std::vector<std::string> tokens;

 private:
  Result<session::v1::ReadSessionResponse> answer(const session::v1::ReadSessionRequest& r) {
    tokens.push_back(r.token());
    if (down) {
      return {{},
              rpc::NewStatusError(grpc::StatusCode::UNAVAILABLE, "session service unreachable")};
    }
    auto it = sessions.find(r.token());
    if (it == sessions.end()) {
      return {{}, rpc::NewStatusError(grpc::StatusCode::NOT_FOUND, "session not found")};
    }
    session::v1::ReadSessionResponse response;
    if (it->second) response.set_user_id(*it->second);
    return {response, nullptr};
  }
};

class FakeUsers final : public UserService {
 public:
  Err CreateUser(const Context&, const models::User& user) override {
    std::lock_guard lock(mu);
    if (createFails) return errors::New("insert failed");
    created.push_back(user);
    return nullptr;
  }
  Result<models::User> ReadUserById(const Context&, std::int32_t id) override {
    std::lock_guard lock(mu);
    if (readFails) return {{}, errors::StorageError(nullptr, errors::ErrUnknown, "unexpected")};
    auto it = users.find(id);
    if (it == users.end()) {
      return {{}, errors::StorageError(nullptr, errors::ErrNotFound, "no rows in result set")};
    }
    return {it->second, nullptr};
  }
  std::mutex mu;
  bool readFails = false, createFails = false;
  std::map<std::int32_t, models::User> users;
  std::vector<models::User> created;
};

// The doubles' state is shared with the server's call threads: the test reads and changes
// it under the double's own lock. (The gRPC call orders the two in fact, but inside a
// library that ThreadSanitizer cannot see into.)
template <class Double, class F>
void Locked(Double& fake, F&& f) {
  std::lock_guard lock(fake.mu);
  f();
}

// gRPC shuts its library down when its last object goes, and that can wait seconds for
// pollers; keeping it initialised for the whole test binary avoids the stall.
const bool kGrpcKeptAlive = (grpc_init(), true);

// The server over real gRPC on a loopback port, run in a temporary working directory so
// that "out.txt" is the test's own.
class TesterServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("tester-transport-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    server_ = NewTesterServer(problems_, sessions_, users_);
    auto [listener, err] = ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    listener_ = std::move(listener);
    serving_ = std::thread([this] { served_ = server_->Start(*listener_); });
    stub_ = problem::v1::ProblemService::NewStub(
        grpc::CreateChannel(listener_->Addr(), grpc::InsecureChannelCredentials()));
  }
  void TearDown() override {
    server_->Stop();
    serving_.join();
    EXPECT_FALSE(served_);
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(dir_);
  }

  grpc::Status Read(std::int32_t id, problem::v1::ReadProblemResponse* resp,
                    const std::vector<std::string>& tokens = {}) {
    grpc::ClientContext ctx;
    for (const auto& t : tokens) ctx.AddMetadata("token", t);
    problem::v1::ReadProblemRequest req;
    req.set_id(id);
    return stub_->ReadProblem(&ctx, req, resp);
  }

  static problem::v1::CreateProblemRequest ProblemMsg(const std::string& name) {
    problem::v1::CreateProblemRequest msg;
    auto* p = msg.mutable_problem();
    p->set_name(name);
    p->set_description("\\section{A}");
    p->set_time_limit(1000);
    p->set_memory_limit(256);
    return msg;
  }
  static problem::v1::CreateProblemRequest Chunk(const std::string& bytes) {
    problem::v1::CreateProblemRequest msg;
    msg.mutable_test()->set_chunk(bytes);
    return msg;
  }
  grpc::Status Create(const std::vector<problem::v1::CreateProblemRequest>& msgs,
                      problem::v1::CreateProblemResponse* resp) {
    grpc::ClientContext ctx;
    auto writer = stub_->CreateProblem(&ctx, resp);
    for (const auto& m : msgs) {
      if (!writer->Write(m)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  }
  static std::optional<std::string> OutTxt() {
    std::ifstream in("out.txt", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  FakeProblems problems_;
  FakeSessions sessions_;
  FakeUsers users_;
  std::unique_ptr<TesterServer> server_;
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
  Err served_;
  std::unique_ptr<problem::v1::ProblemService::Stub> stub_;
  std::filesystem::path dir_, previous_;
};

TEST_F(TesterServerTest, ReadProblemMapsTheStoredProblem) {
  using std::chrono::sys_days;
  const auto created = sys_days{std::chrono::year{2024} / 3 / 1} + 12h + 123456789ns;
  Locked(problems_, [&] {
    problems_.stored = {7,           "sum", "\\(a+b\\)", 1000, 256, models::Time{created, 3600},
                        std::nullopt};
  });
  problem::v1::ReadProblemResponse resp;
  ASSERT_TRUE(Read(0, &resp).ok());
  Locked(problems_, [&] { EXPECT_EQ(problems_.readIds, std::vector<std::int32_t>{0}); });
  const auto& p = resp.problem();
  EXPECT_EQ(p.id(), 7);
  EXPECT_EQ(p.name(), "sum");
  EXPECT_EQ(p.description(), "\\(a+b\\)");
  EXPECT_EQ(p.time_limit(), 1000);
  EXPECT_EQ(p.memory_limit(), 256);
  ASSERT_TRUE(p.has_created_at());
  EXPECT_EQ(p.created_at().seconds(), 1709294400);
  EXPECT_EQ(p.created_at().nanos(), 123456789);
  EXPECT_FALSE(p.has_updated_at());
}

TEST_F(TesterServerTest, HandlerErrorsBecomeStatuses) {
  Locked(problems_, [&] {
    problems_.readErr = errors::ServiceError(nullptr, errors::ErrNoPermission, "permission denied");
  });
  problem::v1::ReadProblemResponse resp;
  const grpc::Status status = Read(5, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(status.error_message(), "permission error: permission denied");

  grpc::ClientContext ctx;
  google::protobuf::Empty empty;
  problem::v1::DeleteProblemRequest req;
  req.set_id(9);
  ASSERT_TRUE(stub_->DeleteProblem(&ctx, req, &empty).ok());
  Locked(problems_, [&] { EXPECT_EQ(problems_.deleted, std::vector<std::int32_t>{9}); });
}

TEST_F(TesterServerTest, HealthAndReflectionSitBesideTheService) {
  auto channel = grpc::CreateChannel(listener_->Addr(), grpc::InsecureChannelCredentials());
  for (const std::string service : {"", "problem.v1.ProblemService"}) {
    SCOPED_TRACE(service);
    grpc::health::v1::HealthCheckResponse resp;
    ASSERT_TRUE(testsupport::HealthCheck(channel, service, &resp).ok());
    EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  }
  const std::vector<std::string> names = testsupport::ReflectedServices(*channel);
  EXPECT_NE(std::find(names.begin(), names.end(), "problem.v1.ProblemService"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "grpc.health.v1.Health"), names.end());
}

TEST_F(TesterServerTest, ReflectionAnswersWhatGenericToolsAsk) {
  namespace refl = grpc::reflection::v1alpha;
  auto stub = refl::ServerReflection::NewStub(
      grpc::CreateChannel(listener_->Addr(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  auto stream = stub->ServerReflectionInfo(&ctx);
  // The names of the files in a descriptor answer, in order.
  const auto files = [](const refl::ServerReflectionResponse& r) {
    std::vector<std::string> names;
    for (const auto& bytes : r.file_descriptor_response().file_descriptor_proto()) {
      google::protobuf::FileDescriptorProto proto;
      EXPECT_TRUE(proto.ParseFromString(bytes));
      names.push_back(proto.name());
    }
    return names;
  };
  struct Case {
    const char* name;
    refl::ServerReflectionRequest request;
    std::vector<std::string> files;  // the first files of the answer
    int error = 0;
  };
  std::vector<Case> cases(5);
  cases[0].name = "the service's file, then what it imports";
  cases[0].request.set_file_containing_symbol("problem.v1.ProblemService");
  cases[0].files = {"proto/problem/v1/problem.proto"};
  cases[1].name = "a method's file";
  cases[1].request.set_file_containing_symbol("problem.v1.ProblemService.ReadProblem");
  cases[1].files = {"proto/problem/v1/problem.proto"};
  cases[2].name = "a file by name";
  cases[2].request.set_file_by_filename("google/protobuf/empty.proto");
  cases[2].files = {"google/protobuf/empty.proto"};
  cases[3].name = "an unknown symbol";
  cases[3].request.set_file_containing_symbol("no.such.Thing");
  cases[3].error = grpc::StatusCode::NOT_FOUND;
  cases[4].name = "an unknown file";
  cases[4].request.set_file_by_filename("no/such.proto");
  cases[4].error = grpc::StatusCode::NOT_FOUND;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(stream->Write(c.request));
    refl::ServerReflectionResponse response;
    ASSERT_TRUE(stream->Read(&response));
    EXPECT_EQ(response.original_request().SerializeAsString(), c.request.SerializeAsString());
    EXPECT_EQ(response.error_response().error_code(), c.error);
    const auto names = files(response);
    ASSERT_GE(names.size(), c.files.size());
    EXPECT_TRUE(std::equal(c.files.begin(), c.files.end(), names.begin()));
  }
  refl::ServerReflectionRequest list;
  list.set_list_services("");
  ASSERT_TRUE(stream->Write(list));
  refl::ServerReflectionResponse listed;
  ASSERT_TRUE(stream->Read(&listed));
  std::vector<std::string> services;
  for (const auto& s : listed.list_services_response().service()) services.push_back(s.name());
  EXPECT_EQ(services,
            (std::vector<std::string>{"problem.v1.ProblemService", "grpc.health.v1.Health",
                                      "grpc.reflection.v1alpha.ServerReflection"}));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(TesterServerTest, HealthNamesUnknownServicesAndWatchesUntilTheServerStops) {
  using grpc::health::v1::HealthCheckRequest;
  using grpc::health::v1::HealthCheckResponse;
  auto health = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel(listener_->Addr(), grpc::InsecureChannelCredentials()));
  HealthCheckRequest request;
  HealthCheckResponse response;
  {
    grpc::ClientContext ctx;
    request.set_service("no.such.Service");
    const grpc::Status status = health->Check(&ctx, request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "service name unknown");
  }
  grpc::ClientContext ctx;
  request.set_service("problem.v1.ProblemService");
  auto watch = health->Watch(&ctx, request);
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  // A watch in progress must not hold the server's shutdown back.
  std::thread stopper([this] { server_->Stop(); });
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_FALSE(watch->Read(&response));
  EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::UNAVAILABLE);
  stopper.join();
}

TEST_F(TesterServerTest, RequestsOverTheReceiveLimitAreRefusedBeforeAnyHandler) {
  grpc::ClientContext ctx;
  problem::v1::ReadProblemRequest req;
  req.GetReflection()->MutableUnknownFields(&req)->AddLengthDelimited(
      15, std::string(4 * 1024 * 1024, 'x'));
  problem::v1::ReadProblemResponse resp;
  EXPECT_EQ(stub_->ReadProblem(&ctx, req, &resp).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  Locked(problems_, [&] { EXPECT_TRUE(problems_.readIds.empty()); });

  problem::v1::CreateProblemResponse created;
  std::ofstream("out.txt") << "old";
  const grpc::Status status =
      Create({ProblemMsg("p"), Chunk("ab"), Chunk(std::string(4 * 1024 * 1024, 'y'))}, &created);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  for (int i = 0; i < 500 && OutTxt() != "ab"; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(OutTxt(), "ab");
}

TEST(AsTimestampPTest, KeepsTheInstantWhateverTheOffset) {
  using std::chrono::sys_days;
  EXPECT_FALSE(AsTimestampP(std::nullopt));
  const auto before = sys_days{std::chrono::year{1969} / 12 / 31} + 23h + 59min + 59s + 250ms;
  const auto ts = AsTimestampP(models::Time{before, -7200});
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->seconds(), -1);
  EXPECT_EQ(ts->nanos(), 250000000);
}

TEST_F(TesterServerTest, AuthenticationFindsTheCallerOrFallsBackToTheAnonymousUser) {
  const models::User stored{3, models::RoleAdmin, std::nullopt};
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    bool sessionsDown = false, readFails = false, createFails = false;
    models::User want;
    std::vector<std::string> askedTokens;
    bool registers = false;
  };
  const models::User anonymous = *defaultUser;
  const Case cases[] = {
      {"no token", {}, false, false, false, anonymous, {}},
      {"empty first token", {"", "t-admin"}, false, false, false, anonymous, {}},
      {"stored user", {"t-admin"}, false, false, false, stored, {"t-admin"}},
      {"only the first token is sent",
       {"t-admin", "t-new"},
       false,
       false,
       false,
       stored,
       {"t-admin"}},
      {"first contact registers a participant",
       {"t-new"},
       false,
       false,
       false,
       models::User{8, models::RoleParticipant, std::nullopt},
       {"t-new"},
       true},
      {"no user_id means user 0",
       {"t-zero"},
       false,
       false,
       false,
       models::User{0, models::RoleParticipant, std::nullopt},
       {"t-zero"},
       true},
      {"unknown token", {"t-bogus"}, false, false, false, anonymous, {"t-bogus"}},
      {"session service down", {"t-admin"}, true, false, false, anonymous, {"t-admin"}},
      {"user read fails", {"t-admin"}, false, true, false, anonymous, {"t-admin"}},
      {"registration fails", {"t-new"}, false, false, true, anonymous, {"t-new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Locked(sessions_, [&] {
      sessions_.sessions = {{"t-admin", 3}, {"t-new", 8}, {"t-zero", std::nullopt}};
      sessions_.down = c.sessionsDown;
      sessions_.tokens.clear();
    });
    Locked(users_, [&] {
      users_.users = {{3, stored}};
      users_.created.clear();
      users_.readFails = c.readFails;
      users_.createFails = c.createFails;
    });

    problem::v1::ReadProblemResponse resp;
    ASSERT_TRUE(Read(1, &resp, c.tokens).ok());
    Locked(problems_, [&] {
      ASSERT_NE(problems_.lastCaller, nullptr);
      EXPECT_EQ(*problems_.lastCaller, c.want);
    });
    Locked(sessions_, [&] { EXPECT_EQ(sessions_.tokens, c.askedTokens); });
    Locked(users_, [&] {
      EXPECT_EQ(users_.created.size(), c.registers ? 1U : 0U);
      if (c.registers) {
        EXPECT_EQ(users_.created[0], c.want);
      }
    });
  }
}

TEST_F(TesterServerTest, CreationStreamCases) {
  struct Case {
    const char* name;
    std::vector<problem::v1::CreateProblemRequest> msgs;
    grpc::StatusCode code;
    std::string message;
    std::optional<std::string> file;  // "old" when untouched
    bool creates;
  };
  const Case cases[] = {
      {"chunks are concatenated",
       {ProblemMsg("p"), Chunk("ab"), Chunk(""), Chunk("cd")},
       grpc::StatusCode::OK,
       "",
       "abcd",
       true},
      {"only the problem leaves an empty file",
       {ProblemMsg("p")},
       grpc::StatusCode::OK,
       "",
       "",
       true},
      {"a stream that ends at once",
       {},
       grpc::StatusCode::UNKNOWN,
       "bad input error: can't receive problem",
       "old",
       false},
      {"a stream that starts with a test",
       {Chunk("ab"), ProblemMsg("p")},
       grpc::StatusCode::UNKNOWN,
       "bad input error: empty problem",
       "old",
       false},
      {"a message with neither",
       {problem::v1::CreateProblemRequest()},
       grpc::StatusCode::UNKNOWN,
       "bad input error: empty problem",
       "old",
       false},
      {"a second problem stops the copying",
       {ProblemMsg("p"), Chunk("ab"), ProblemMsg("q"), Chunk("cd")},
       grpc::StatusCode::OK,
       "",
       "ab",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream("out.txt") << "old";
    Locked(problems_, [&] { problems_.created.clear(); });
    problem::v1::CreateProblemResponse resp;
    const grpc::Status status = Create(c.msgs, &resp);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(OutTxt(), c.file);
    std::lock_guard lock(problems_.mu);
    ASSERT_EQ(problems_.created.size(), c.creates ? 1U : 0U);
    if (c.creates) {
      EXPECT_EQ(resp.id(), 42);  // the fake's first id
      const models::Problem& p = problems_.created[0];
      EXPECT_EQ(p.Name, "p");
      EXPECT_EQ(p.Description, "\\section{A}");
      EXPECT_EQ(p.TimeLimit, 1000);
      EXPECT_EQ(p.MemoryLimit, 256);
      EXPECT_FALSE(p.Id);
    }
  }
}

// A message that cannot be decoded is a failed receive, not the end of the stream: the call
// fails with it and nothing is created (as the first message it cannot be received). The
// chunks before it are in the file, as with any other failure of the copying.
TEST_F(TesterServerTest, AnUndecodableMessageFailsTheCreation) {
  auto encode = [](const problem::v1::CreateProblemRequest& msg) {
    const std::string bytes = msg.SerializeAsString();
    grpc::Slice slice(bytes);
    return grpc::ByteBuffer(&slice, 1);
  };
  const std::string garbage =
      "\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";  // a length past any end
  grpc::Slice garbageSlice(garbage);
  const grpc::ByteBuffer undecodable(&garbageSlice, 1);
  grpc::GenericStub generic(
      grpc::CreateChannel(listener_->Addr(), grpc::InsecureChannelCredentials()));
  struct Case {
    const char* name;
    std::vector<grpc::ByteBuffer> msgs;
    grpc::StatusCode code;
    std::string message;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"after a chunk",
       {encode(ProblemMsg("p")), encode(Chunk("ab")), undecodable, encode(Chunk("cd"))},
       grpc::StatusCode::INTERNAL,
       "can't decode a CreateProblemRequest message",
       "ab"},
      {"as the first message",
       {undecodable, encode(Chunk("cd"))},
       grpc::StatusCode::UNKNOWN,
       "bad input error: can't receive problem",
       "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream("out.txt") << "old";
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    grpc::CompletionQueue cq;
    auto call = generic.PrepareCall(&ctx, "/problem.v1.ProblemService/CreateProblem", &cq);
    void* tag = nullptr;
    bool ok = false;
    call->StartCall(reinterpret_cast<void*>(1));
    ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
    for (const grpc::ByteBuffer& m : c.msgs) {
      call->Write(m, reinterpret_cast<void*>(2));
      ASSERT_TRUE(cq.Next(&tag, &ok));
      if (!ok) break;
    }
    call->WritesDone(reinterpret_cast<void*>(3));
    ASSERT_TRUE(cq.Next(&tag, &ok));
    grpc::Status status;
    call->Finish(&status, reinterpret_cast<void*>(4));
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(OutTxt(), c.file);
    std::lock_guard lock(problems_.mu);
    EXPECT_EQ(problems_.created.size(), 0U);
  }
}

TEST_F(TesterServerTest, CreationFailuresKeepTheFileAsTheyLeaveIt) {
  std::ofstream("out.txt") << "old";
  Locked(problems_, [&] {
    problems_.canCreate =
        errors::ServiceError(nullptr, errors::ErrNoPermission, "permission denied");
  });
  problem::v1::CreateProblemResponse resp;
  grpc::Status status = Create({ProblemMsg("p"), Chunk("ab")}, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(OutTxt(), "old");

  Locked(problems_, [&] {
    problems_.canCreate = nullptr;
    problems_.createErr = errors::New("pandoc server answered 500");
  });
  status = Create({ProblemMsg("p"), Chunk("ab")}, &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "pandoc server answered 500");
  EXPECT_EQ(OutTxt(), "ab");
}

TEST_F(TesterServerTest, CancelledCreationKeepsTheChunksAndCreatesOnADoneContext) {
  grpc::ClientContext ctx;
  problem::v1::CreateProblemResponse resp;
  auto writer = stub_->CreateProblem(&ctx, &resp);
  ASSERT_TRUE(writer->Write(ProblemMsg("p")));
  ASSERT_TRUE(writer->Write(Chunk("ab")));
  // Wait until the chunk reached the file, then cancel.
  for (int i = 0; i < 500; ++i) {
    bool written = false;
    for (const auto& e : std::filesystem::directory_iterator(".")) {
      if (e.path().filename().string().starts_with(".out.txt.") &&
          std::filesystem::file_size(e) == 2)
        written = true;
    }
    if (written) break;
    std::this_thread::sleep_for(2ms);
  }
  ctx.TryCancel();
  EXPECT_EQ(writer->Finish().error_code(), grpc::StatusCode::CANCELLED);
  for (int i = 0; i < 500 && OutTxt() != "ab"; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(OutTxt(), "ab");
  // The handler runs on with the ended call; the service sees a done context.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(problems_.mu);
      if (!problems_.created.empty()) break;
    }
    std::this_thread::sleep_for(2ms);
  }
  std::lock_guard lock(problems_.mu);
  ASSERT_EQ(problems_.created.size(), 1U);
  EXPECT_EQ(problems_.doneCreations, 1);
}

TEST_F(TesterServerTest, OverlappingCreationsNeverMixTheirData) {
  constexpr int kCalls = 6;
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([this, i] {
      std::vector<problem::v1::CreateProblemRequest> msgs{ProblemMsg("p")};
      for (int k = 0; k < 50; ++k)
        msgs.push_back(Chunk(std::string(1000, static_cast<char>('a' + i))));
      problem::v1::CreateProblemResponse resp;
      EXPECT_TRUE(Create(msgs, &resp).ok());
    });
  }
  for (auto& t : callers) t.join();
  const std::optional<std::string> out = OutTxt();
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 50000U);
  EXPECT_EQ(*out, std::string(50000, (*out)[0]));
  // No private copies are left behind.
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".out.txt.")) << e.path();
  }
}

// Hands out a scripted list of accept failures, then fails for good.
class ScriptedListener final : public Listener {
 public:
  explicit ScriptedListener(std::deque<int> errnums) : errnums_(std::move(errnums)) {}
  Result<int> Accept() override {
    ++accepts;
    const int e = errnums_.front();
    if (errnums_.size() > 1) errnums_.pop_front();
    return {-1, Err(std::make_shared<NetError>("accept", "127.0.0.1:1", "accept4", e))};
  }
  void Shutdown() override {}
  int Fd() const override { return -1; }
  std::string Addr() const override { return "127.0.0.1:1"; }
  int accepts = 0;

 private:
  std::deque<int> errnums_;
};

TEST(TesterServerStartTest, RetriesTemporaryAcceptFailuresAndEndsOnOthers) {
  FakeProblems problems;
  FakeSessions sessions;
  FakeUsers users;
  auto server = NewTesterServer(problems, sessions, users);
  ScriptedListener listener({EMFILE, ECONNABORTED, ENFILE, EBADF});
  const auto started = std::chrono::steady_clock::now();
  const Err err = server->Start(listener);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(listener.accepts, 4);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "accept tcp 127.0.0.1:1: accept4: bad file descriptor");
  // Pauses of 5, 10 and 20 ms came before the final failure.
  EXPECT_GE(waited, 35ms);
}

// The descriptors this process has open.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A listener that pauses after each accepted connection, as a loaded machine may: the
// window in which Stop can overtake a connection on its way to gRPC.
class SlowListener final : public Listener {
 public:
  explicit SlowListener(std::unique_ptr<Listener> inner) : inner_(std::move(inner)) {}
  Result<int> Accept() override {
    auto accepted = inner_->Accept();
    if (!accepted.err) std::this_thread::sleep_for(2ms);
    return accepted;
  }
  void Shutdown() override { inner_->Shutdown(); }
  int Fd() const override { return inner_->Fd(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<Listener> inner_;
};

TEST(TesterServerStopTest, ConnectionsArrivingAroundStopLeaveNoDescriptorOpen) {
  FakeProblems problems;
  FakeSessions sessions;
  FakeUsers users;
  // One round: connections arrive (each sends the HTTP/2 preface and leaves at once, so
  // that nothing on the client side keeps the server's shutdown waiting) while the server
  // stops.
  const auto round = [&](std::chrono::microseconds stopAfter) {
    auto server = NewTesterServer(problems, sessions, users);
    auto [tcp, err] = ListenTCP("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    auto listener = std::make_unique<SlowListener>(std::move(tcp));
    const std::string addr = listener->Addr();
    const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
    Err served;
    std::thread serving([&] { served = server->Start(*listener); });
    std::atomic<bool> stop = false;
    std::thread connecting([&] {
      for (int n = 0; !stop && n < 64; ++n) {
        std::this_thread::sleep_for(50us);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
        if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
          (void)!::send(fd, kPreface, sizeof kPreface - 1, MSG_NOSIGNAL);
        }
        ::close(fd);
      }
    });
    std::this_thread::sleep_for(stopAfter);
    server->Stop();
    serving.join();
    stop = true;
    connecting.join();
    EXPECT_FALSE(served);
    server.reset();
  };
  round(2ms);  // gRPC opens its own descriptors once
  const int before = OpenDescriptors();
  for (int i = 0; i < 20; ++i) round(std::chrono::microseconds(500 + 300 * (i % 10)));
  // gRPC closes the connections it was given as its transports go, shortly after Stop.
  int after = OpenDescriptors();
  for (int i = 0; i < 100 && after > before; ++i) {
    std::this_thread::sleep_for(20ms);
    after = OpenDescriptors();
  }
  EXPECT_LE(after, before);
}

// A server of its own with the given limits on a loopback port.
struct LimitedServer {
  explicit LimitedServer(const ServerLimits& limits, const logging::Logger* callLog = nullptr)
      : server(NewTesterServer(problems, sessions, users, callLog, limits)) {
    auto [l, err] = ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err);
    listener = std::move(l);
    serving = std::thread([this] { (void)server->Start(*listener); });
    stub = problem::v1::ProblemService::NewStub(
        grpc::CreateChannel(listener->Addr(), grpc::InsecureChannelCredentials()));
  }
  ~LimitedServer() {
    server->Stop();
    serving.join();
  }
  FakeProblems problems;
  FakeSessions sessions;
  FakeUsers users;
  std::unique_ptr<TesterServer> server;
  std::unique_ptr<Listener> listener;
  std::thread serving;
  std::unique_ptr<problem::v1::ProblemService::Stub> stub;
};

TEST(TesterServerLimitsTest, TheIdleTimeoutBoundsOnlyStreamsWithoutADeadline) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tester-transport-idle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  {
    ServerLimits limits;
    limits.streamIdleTimeout = 200ms;
    LimitedServer s(limits);
    problem::v1::CreateProblemRequest first;
    first.mutable_problem()->set_name("p");
    problem::v1::CreateProblemRequest chunk;
    chunk.mutable_test()->set_chunk("x");
    struct Case {
      const char* name;
      bool deadline;
      grpc::StatusCode want;
    };
    for (const Case& c : {Case{"no deadline: ended", false, grpc::StatusCode::DEADLINE_EXCEEDED},
                          Case{"a deadline: waits as before", true, grpc::StatusCode::OK}}) {
      SCOPED_TRACE(c.name);
      grpc::ClientContext ctx;
      if (c.deadline) ctx.set_deadline(std::chrono::system_clock::now() + 20s);
      problem::v1::CreateProblemResponse resp;
      auto writer = s.stub->CreateProblem(&ctx, &resp);
      ASSERT_TRUE(writer->Write(first));
      std::this_thread::sleep_for(600ms);  // three idle timeouts
      (void)writer->Write(chunk);
      writer->WritesDone();
      const grpc::Status status = writer->Finish();
      EXPECT_EQ(status.error_code(), c.want) << status.error_message();
      if (!c.deadline) {
        EXPECT_EQ(status.error_message(), "stream idle: no message received for 200ms");
      }
    }
  }
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
}

TEST(TesterServerLimitsTest, StreamsPastTheCapAreRefusedWhileUnaryCallsGoOn) {
  ServerLimits limits;
  limits.maxStreamCalls = 1;
  LimitedServer s(limits);
  grpc::ClientContext heldCtx;
  problem::v1::CreateProblemResponse resp;
  // The first stream is held open by its caller, which has sent nothing yet.
  auto held = s.stub->CreateProblem(&heldCtx, &resp);
  std::this_thread::sleep_for(200ms);  // the server has taken it up and waits to receive

  grpc::ClientContext refusedCtx;
  auto refused = s.stub->CreateProblem(&refusedCtx, &resp);
  refused->WritesDone();
  const grpc::Status status = refused->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(status.error_message(), "too many streaming calls at once");

  grpc::ClientContext readCtx;
  problem::v1::ReadProblemRequest req;
  problem::v1::ReadProblemResponse read;
  EXPECT_TRUE(s.stub->ReadProblem(&readCtx, req, &read).ok());

  held->WritesDone();  // "can't receive problem": the cap's place is free again
  EXPECT_EQ(held->Finish().error_code(), grpc::StatusCode::UNKNOWN);
  grpc::ClientContext againCtx;
  auto again = s.stub->CreateProblem(&againCtx, &resp);
  again->WritesDone();
  EXPECT_EQ(again->Finish().error_code(), grpc::StatusCode::UNKNOWN);
}

// A download whose client keeps its connection but reads nothing ends once its send has
// waited past the bound, deadline or not, and gives its slot and its reader back; creations
// have a budget of their own meanwhile.
TEST(TesterServerLimitsTest, ADownloadThatIsNotReadEndsAndFreesItsSlot) {
  ServerLimits limits;
  limits.maxStreamCalls = 1;
  limits.maxDownloadCalls = 1;
  limits.streamSendTimeout = 500ms;
  LimitedServer s(limits);
  s.problems.testPieces = 64;
  // A client window of 64 KiB that never grows: the service's sends stop at once.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 << 10);
  auto stalling = problem::v1::ProblemService::NewStub(
      grpc::CreateCustomChannel(s.listener->Addr(), grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext heldCtx;
  heldCtx.set_deadline(std::chrono::system_clock::now() + 1h);
  problem::v1::ReadProblemTestsRequest req;
  auto held = stalling->ReadProblemTests(&heldCtx, req);
  problem::v1::ReadProblemTestsResponse msg;
  ASSERT_TRUE(held->Read(&msg));  // the download runs, and then its client reads no more

  // Meanwhile: a second download is refused, a creation has a place of its own.
  {
    grpc::ClientContext ctx;
    auto refused = s.stub->ReadProblemTests(&ctx, req);
    while (refused->Read(&msg)) {
    }
    EXPECT_EQ(refused->Finish().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    grpc::ClientContext createCtx;
    problem::v1::CreateProblemResponse resp;
    auto creation = s.stub->CreateProblem(&createCtx, &resp);
    problem::v1::CreateProblemRequest first;
    first.mutable_problem()->set_name("p");
    ASSERT_TRUE(creation->Write(first));
    creation->WritesDone();
    EXPECT_TRUE(creation->Finish().ok());
  }

  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    std::this_thread::sleep_for(20ms);
    if (s.problems.readersAlive.load() == 0) break;
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20s) << "the stalled download holds on";
  }
  held->Read(&msg);  // whatever was on its way
  while (held->Read(&msg)) {
  }
  const grpc::Status ended = held->Finish();
  EXPECT_EQ(ended.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(ended.error_message(), "stream stalled: the client took no message for 500ms");

  // Its slot is free again: a download that is read goes through.
  grpc::ClientContext ctx;
  s.problems.testPieces = 3;
  auto read = s.stub->ReadProblemTests(&ctx, req);
  int pieces = 0;
  while (read->Read(&msg)) ++pieces;
  EXPECT_TRUE(read->Finish().ok());
  EXPECT_EQ(pieces, 3);
}

TEST(TesterServerLimitsTest, UnaryCallsWaitingForTheSessionServiceHoldNoThreadUpToABound) {
  // Two workers: up to 2 x kLookupsPerThread calls wait for their session lookup without a
  // thread. The calls beyond make theirs on a thread: a few wait on the callback threads
  // and the two workers, the rest find no thread and are refused at once.
  ServerLimits limits;
  limits.maxThreads = 2;
  const int bound = limits.maxThreads * ServerLimits::kLookupsPerThread;
  LimitedServer s(limits);
  Locked(s.sessions, [&] {
    s.sessions.held = true;
    s.sessions.sessions = {{"t", 3}};
  });
  const int calls = bound + 40;  // more than the callback threads of any machine
  struct Call {
    grpc::ClientContext ctx;
    problem::v1::ReadProblemRequest req;
    problem::v1::ReadProblemResponse resp;
    std::promise<grpc::Status> done;
    std::shared_future<grpc::Status> status = done.get_future().share();
  };
  std::vector<std::unique_ptr<Call>> pending;
  for (int i = 0; i < calls; ++i) {
    auto& c = *pending.emplace_back(std::make_unique<Call>());
    c.ctx.AddMetadata("token", "t");
    c.ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    s.stub->async()->ReadProblem(&c.ctx, &c.req, &c.resp,
                                 [&c](grpc::Status st) { c.done.set_value(std::move(st)); });
  }
  // Every call either waits for its lookup or has been refused.
  const auto settled = [&] {
    int waiting = 0, refused = 0;
    Locked(s.sessions, [&] { waiting = s.sessions.waiting; });
    for (auto& c : pending) {
      if (c->status.wait_for(0s) != std::future_status::ready) continue;
      EXPECT_EQ(c->status.get().error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
      ++refused;
    }
    return std::pair{waiting, refused};
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  auto [waiting, refused] = settled();
  while (waiting + refused < calls && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    std::tie(waiting, refused) = settled();
  }
  EXPECT_EQ(waiting + refused, calls);
  EXPECT_GT(waiting, bound);  // the bound, and a few more on threads
  EXPECT_GT(refused, 0);      // ... but not every one of them
  // The calls on threads go on first; then the others are answered one at a time, so that
  // each finds a thread.
  int held = 0;
  Locked(s.sessions, [&] { held = static_cast<int>(s.sessions.heldLookups.size()); });
  EXPECT_EQ(held, bound);
  s.sessions.Release();
  const auto finished = [&] {
    int n = 0;
    for (auto& c : pending) n += c->status.wait_for(0s) == std::future_status::ready ? 1 : 0;
    return n;
  };
  const auto releasedBy = std::chrono::steady_clock::now() + 10s;
  while (finished() < calls - held && std::chrono::steady_clock::now() < releasedBy) {
    std::this_thread::sleep_for(10ms);
  }
  s.sessions.AnswerHeld();
  int ok = 0;
  for (auto& c : pending) {
    const grpc::Status& st = c->status.get();
    if (st.ok()) {
      ++ok;
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
    }
  }
  EXPECT_EQ(ok, waiting);
  Locked(s.users, [&] { EXPECT_EQ(s.users.created.size(), static_cast<size_t>(ok)); });
}

struct LogLines final : logging::Sink {
  Err Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    return nullptr;
  }
  // The last entry of the call log.
  std::string LastCall() {
    std::lock_guard lock(mu);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (it->find(R"("msg":"call")") != std::string::npos) return *it;
    }
    return "";
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// The entry's code is the status the caller got: a call that ran past its deadline is
// DeadlineExceeded, though gRPC marks such a call cancelled as well; one the caller
// cancelled is Canceled.
TEST(TesterServerCallLogTest, TheCodeIsTheStatusTheCallerGot) {
  auto sink = std::make_shared<LogLines>();
  logging::Logger::Options options;
  options.sink = sink;
  options.minLevel = logging::Level::Debug;
  const logging::Logger log(logging::Preset::Prod, options);
  LimitedServer s(ServerLimits{}, &log);
  s.problems.readsUntilDone = true;
  problem::v1::ReadProblemRequest req;
  problem::v1::ReadProblemResponse resp;
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 300ms);
    const grpc::Status status = s.stub->ReadProblem(&ctx, req, &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  std::string entry;
  for (int i = 0; i < 200 && entry.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    entry = sink->LastCall();
  }
  EXPECT_NE(entry.find(R"("code":"DeadlineExceeded")"), std::string::npos) << entry;

  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 20s);
    std::promise<grpc::Status> done;
    s.stub->async()->ReadProblem(&ctx, &req, &resp,
                                 [&](grpc::Status st) { done.set_value(std::move(st)); });
    std::this_thread::sleep_for(200ms);
    ctx.TryCancel();
    EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
  }
  std::string cancelled;
  for (int i = 0; i < 200 && (cancelled.empty() || cancelled == entry); ++i) {
    std::this_thread::sleep_for(10ms);
    cancelled = sink->LastCall();
  }
  EXPECT_NE(cancelled.find(R"("code":"Canceled")"), std::string::npos) << cancelled;
}

// A failed call's entry carries the error as its caller got it, but not what pandoc said of
// the statement.
TEST(TesterServerCallLogTest, AFailedCallsEntryCarriesItsError) {
  auto sink = std::make_shared<LogLines>();
  logging::Logger::Options options;
  options.sink = sink;
  options.minLevel = logging::Level::Debug;
  const logging::Logger log(logging::Preset::Prod, options);
  LimitedServer s(ServerLimits{}, &log);
  struct Case {
    Err err;
    std::string logged;
  };
  const Case cases[] = {
      {errors::StorageError(nullptr, errors::ErrNotFound, "no rows in result set"),
       R"("error":"not found error: no rows in result set")"},
      {errors::New("pandoc server answered 400 Bad Request: \\secret{statement}"),
       R"("error":"pandoc server answered 400 Bad Request")"},
  };
  for (const Case& c : cases) {
    Locked(s.problems, [&] { s.problems.readErr = c.err; });
    grpc::ClientContext ctx;
    problem::v1::ReadProblemRequest req;
    problem::v1::ReadProblemResponse resp;
    EXPECT_FALSE(s.stub->ReadProblem(&ctx, req, &resp).ok());
    std::string entry;
    for (int i = 0; i < 200 && entry.find("\"error\"") == std::string::npos; ++i) {
      std::this_thread::sleep_for(5ms);
      entry = sink->LastCall();
    }
    EXPECT_NE(entry.find(c.logged), std::string::npos) << entry;
    EXPECT_EQ(entry.find("secret"), std::string::npos) << entry;
    std::lock_guard lock(sink->mu);
    sink->lines.clear();
  }
}

// A caller taken as anonymous because a lookup failed (not because its token is unknown) is
// a warning, at most one a second per cause, counting those left out.
TEST(TesterServerWarningsTest, AnonymousCallersAreWarnedAboutOncePerSecondPerCause) {
  auto sink = std::make_shared<LogLines>();
  logging::Logger::Options options;
  options.sink = sink;
  const logging::Logger log(logging::Preset::Prod, options);
  FakeProblems problems;
  FakeSessions sessions;
  FakeUsers users;
  auto server = NewTesterServer(problems, sessions, users, nullptr, ServerLimits{}, nullptr, &log);
  auto [listener, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err);
  std::thread serving([&] { (void)server->Start(*listener); });
  auto stub = problem::v1::ProblemService::NewStub(
      grpc::CreateChannel(listener->Addr(), grpc::InsecureChannelCredentials()));
  auto read = [&](const std::string& token) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("token", token);
    problem::v1::ReadProblemRequest req;
    problem::v1::ReadProblemResponse resp;
    (void)stub->ReadProblem(&ctx, req, &resp);
  };
  auto warnings = [&] {
    std::vector<std::string> found;
    std::lock_guard lock(sink->mu);
    for (const auto& l : sink->lines) {
      if (l.find("caller taken as anonymous") != std::string::npos) found.push_back(l);
    }
    return found;
  };
  for (int i = 0; i < 3; ++i) read("unknown");  // an unknown token: no warning
  EXPECT_TRUE(warnings().empty());
  Locked(sessions, [&] { sessions.down = true; });
  for (int i = 0; i < 5; ++i) read("t");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_NE(warnings()[0].find(R"("cause":"session lookup failed: Unavailable")"),
            std::string::npos)
      << warnings()[0];
  EXPECT_NE(warnings()[0].find(R"("left_out":"0")"), std::string::npos) << warnings()[0];
  std::this_thread::sleep_for(1100ms);
  read("t");
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[1].find(R"("left_out":"4")"), std::string::npos) << warnings()[1];
  server->Stop();
  serving.join();
}

TEST(TesterServerCallLogTest, AUnaryCallsDurationCountsItsSessionLookup) {
  auto sink = std::make_shared<LogLines>();
  logging::Logger::Options options;
  options.sink = sink;
  options.minLevel = logging::Level::Debug;
  const logging::Logger log(logging::Preset::Prod, options);
  LimitedServer s(ServerLimits{}, &log);
  Locked(s.sessions, [&] {
    s.sessions.held = true;
    s.sessions.sessions = {{"t", 3}};
  });
  grpc::ClientContext ctx;
  ctx.AddMetadata("token", "t");
  problem::v1::ReadProblemRequest req;
  problem::v1::ReadProblemResponse resp;
  std::promise<grpc::Status> done;
  s.stub->async()->ReadProblem(&ctx, &req, &resp,
                               [&](grpc::Status st) { done.set_value(std::move(st)); });
  int waiting = 0;
  for (int i = 0; i < 500 && waiting == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    Locked(s.sessions, [&] { waiting = static_cast<int>(s.sessions.heldLookups.size()); });
  }
  ASSERT_EQ(waiting, 1);
  std::this_thread::sleep_for(300ms);  // the session service is slow
  s.sessions.Release();
  s.sessions.AnswerHeld();
  ASSERT_TRUE(done.get_future().get().ok());
  const std::string entry = sink->LastCall();
  const auto at = entry.find(R"("duration":")");
  ASSERT_NE(at, std::string::npos) << entry;
  EXPECT_GE(std::stod(entry.substr(at + 12)), 300.0) << entry;
  EXPECT_NE(entry.find(R"("user_id":"3")"), std::string::npos) << entry;
}

TEST(ListenTCPTest, AnEmptyHostListensOnEveryAddress) {
  auto [listener, err] = ListenTCP(":0");
  ASSERT_FALSE(err) << err.Text();
  const std::string addr = listener->Addr();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  // Reachable through the IPv4 loopback address.
  auto [again, againErr] = ListenTCP("127.0.0.1:" + port);
  EXPECT_FALSE(again);
  EXPECT_NE(againErr.Text().find("address already in use"), std::string::npos) << againErr.Text();
}

TEST(ListenTCPTest, ReportsTheSystemsErrors) {
  auto [first, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err);
  const std::string addr = first->Addr();
  struct Case {
    std::string address;
    std::string message;
  };
  const Case cases[] = {
      {addr, "listen tcp " + addr + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto [listener, listenErr] = ListenTCP(c.address);
    EXPECT_FALSE(listener);
    EXPECT_EQ(listenErr.Text(), c.message);
  }
}

}  // namespace
}  // namespace tester::transport
