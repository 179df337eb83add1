// The service under faults of what it depends on: the database going away and coming back,
// the session service dying, a Pandoc server that hangs, a test data file that cannot be
// written, and a client that stalls its creation. Each checks that committed data stay as
// they were.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "internal/lib/rpc/status_error.h"
#include "tests/e2e/stack.h"

namespace tester::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kStatement[] = "Print $a+b$.";

// Calls ReadProblem from a few threads until stopped; counts outcomes by status name.
class ReadLoad {
 public:
  ReadLoad(Stack& stack, std::string token, std::int32_t id) {
    for (int t = 0; t < 4; ++t) {
      threads_.emplace_back([this, &stack, token, id] {
        while (!stop_) {
          const grpc::Status status = stack.Read(token, id, nullptr, 2s);
          std::lock_guard lock(mu_);
          ++counts_[std::string(rpc::CodeName(status.error_code()))];
          if (!status.ok()) lastError_ = status.error_message();
          std::this_thread::sleep_for(2ms);
        }
      });
    }
  }
  ~ReadLoad() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::map<std::string, int> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(counts_, {});
  }
  std::string LastError() {
    std::lock_guard lock(mu_);
    return lastError_;
  }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
  std::string lastError_;
};

class FaultTest : public ::testing::Test {
 protected:
  // Creates a problem as the admin and gives its id.
  static std::int32_t Committed(Stack& stack, const std::string& name) {
    std::int32_t id = 0;
    const grpc::Status status = stack.Create(
        "t-admin", {Stack::ProblemMsg(name, kStatement), Stack::Chunk("1 2\n3\n")}, &id);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return id;
  }
  // Opens a creation as the admin, sends the problem and one chunk, and leaves it open.
  static std::unique_ptr<grpc::ClientWriter<problem::v1::CreateProblemRequest>> OpenCreation(
      Stack& stack, grpc::ClientContext& ctx, problem::v1::CreateProblemResponse& resp,
      const std::string& name, const std::string& chunk) {
    ctx.AddMetadata("token", "t-admin");
    auto writer = stack.stub().CreateProblem(&ctx, &resp);
    EXPECT_TRUE(writer->Write(Stack::ProblemMsg(name, kStatement)));
    EXPECT_TRUE(writer->Write(Stack::Chunk(chunk)));
    return writer;
  }
  // The committed problem reads back unchanged.
  static void ExpectIntact(Stack& stack, std::int32_t id, const std::string& name) {
    problem::v1::ReadProblemResponse resp;
    const grpc::Status status = stack.Read("t-admin", id, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.problem().name(), name);
    EXPECT_EQ(resp.problem().description(), kStatement);
    EXPECT_EQ(resp.problem().time_limit(), 2000);
  }
};

TEST_F(FaultTest, DatabaseStoppedAndStartedUnderLoad) {
  // A cluster of this test's own: it is stopped here.
  auto [cluster, err] = testsupport::PgCluster::Start();
  ASSERT_FALSE(err) << err.Text();
  StackOptions options(kEveryoneReadsPolicy);
  options.cluster = cluster.get();
  Stack stack(options);
  ASSERT_EQ(stack.error, "");
  const std::int32_t id = Committed(stack, "kept");

  ReadLoad load(stack, "t-mod", id);
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(load.Take()["OK"], 0);

  ASSERT_FALSE(cluster->Stop());
  std::this_thread::sleep_for(200ms);
  (void)load.Take();
  std::this_thread::sleep_for(500ms);
  const auto down = load.Take();
  EXPECT_EQ(down.count("OK"), 0U);
  EXPECT_GT(down.count("Unknown"), 0U);
  EXPECT_EQ(load.LastError(), "unknown error: unexpected error from postgres");

  ASSERT_FALSE(cluster->StartAgain());
  const auto back = Clock::now();
  // Success comes back without a restart of the service.
  while (load.Take()["OK"] == 0 && Clock::now() - back < 10s) std::this_thread::sleep_for(10ms);
  const auto recovered = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
  std::printf("reads succeed again %lld ms after the database is back\n",
              static_cast<long long>(recovered.count()));
  EXPECT_LT(recovered, 10s);
  load.Stop();
  ExpectIntact(stack, id, "kept");
}

TEST_F(FaultTest, SessionServiceKilledUnderLoad) {
  Stack stack{StackOptions(kEveryoneReadsPolicy)};
  ASSERT_EQ(stack.error, "");
  const std::int32_t id = Committed(stack, "kept");

  ReadLoad load(stack, "t-admin", id);
  std::this_thread::sleep_for(200ms);
  stack.session().Signal(SIGKILL);
  (void)stack.session().Wait(5s);
  (void)load.Take();
  std::this_thread::sleep_for(500ms);
  // Reads go on, as the anonymous user.
  const auto after = load.Take();
  EXPECT_GT(after.at("OK"), 0);
  EXPECT_EQ(after.size(), 1U);
  load.Stop();
  // The admin is now anonymous and may not delete.
  EXPECT_EQ(stack.Delete("t-admin", id).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  ExpectIntact(stack, id, "kept");
}

// Accepts connections and never answers.
class HangingServer {
 public:
  HangingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~HangingServer() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(FaultTest, HangingPandocServerEndsCallsAtTheirDeadline) {
  HangingServer pandoc;
  StackOptions options(kEveryoneReadsPolicy);
  options.pandocUrl = pandoc.Url();
  Stack stack(options);
  ASSERT_EQ(stack.error, "");
  ASSERT_FALSE(
      stack.Exec("INSERT INTO problems (name, description, time_limit, memory_limit) "
                 "VALUES ('kept', 'Print $a+b$.', 2000, 256)"));
  const std::int32_t id = std::stoi(stack.Sql("SELECT max(id) FROM problems"));

  std::atomic<bool> done = false;
  grpc::Status hung;
  Clock::duration took{};
  std::thread creation([&] {
    const auto start = Clock::now();
    hung = stack.Create("t-admin", {Stack::ProblemMsg("new", kStatement), Stack::Chunk("x")},
                        nullptr, 700ms);
    took = Clock::now() - start;
    done = true;
  });
  // Other calls are answered while the conversion hangs.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 5; ++i) ExpectIntact(stack, id, "kept");
  EXPECT_FALSE(done);
  creation.join();
  EXPECT_EQ(hung.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << hung.error_message();
  std::printf(
      "the hung creation ended after %lld ms (deadline 700 ms)\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 5s);
  // The handler runs on after the deadline; give it a moment, then nothing may be stored.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stack.Sql("SELECT count(*) FROM problems"), "1");
}

TEST_F(FaultTest, UnwritableTestDataFileFailsTheCreationOnly) {
  Stack stack{StackOptions(kEveryoneReadsPolicy)};
  ASSERT_EQ(stack.error, "");
  const std::int32_t id = Committed(stack, "kept");
  // "out.txt" cannot be replaced while a directory (with something in it) holds its name.
  const std::string blocked = stack.dir().path() + "/out.txt";
  std::filesystem::remove(blocked);
  stack.dir().Write("out.txt/keep", "x");

  const grpc::Status status =
      stack.Create("t-admin", {Stack::ProblemMsg("lost", kStatement), Stack::Chunk("1 2\n")});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(status.error_message().find("out.txt"), std::string::npos) << status.error_message();
  EXPECT_EQ(stack.Sql("SELECT count(*) FROM problems"), "1");
  // No private copy is left behind, and the service goes on.
  for (const auto& e : std::filesystem::directory_iterator(stack.dir().path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".out.txt.")) << e.path();
  }
  ExpectIntact(stack, id, "kept");
}

TEST_F(FaultTest, AStalledCreationDoesNotHoldBackOthers) {
  Stack stack{StackOptions(kEveryoneReadsPolicy)};
  ASSERT_EQ(stack.error, "");

  grpc::ClientContext stalledCtx;
  problem::v1::CreateProblemResponse stalledResp;
  auto stalled = OpenCreation(stack, stalledCtx, stalledResp, "stalled", "stalled data");

  // Meanwhile another creation goes through and its data are the file's.
  std::int32_t id = 0;
  const grpc::Status other = stack.Create(
      "t-admin", {Stack::ProblemMsg("other", kStatement), Stack::Chunk("other data")}, &id, 10s);
  ASSERT_TRUE(other.ok()) << other.error_message();
  EXPECT_EQ(stack.OutTxt(), "other data");
  ExpectIntact(stack, id, "other");

  // The stalled one finishes later and then its data are the file's.
  stalled->WritesDone();
  ASSERT_TRUE(stalled->Finish().ok());
  EXPECT_EQ(stack.OutTxt(), "stalled data");
  ExpectIntact(stack, id, "other");
}

TEST_F(FaultTest, ASignalEndsTheServiceWithoutWaitingForCallsInFlight) {
  Stack stack{StackOptions(kEveryoneReadsPolicy)};
  ASSERT_EQ(stack.error, "");
  grpc::ClientContext ctx;
  problem::v1::CreateProblemResponse resp;
  auto stalled = OpenCreation(stack, ctx, resp, "in flight", "partial");
  std::this_thread::sleep_for(100ms);

  const auto start = Clock::now();
  stack.service().Signal(SIGTERM);
  stack.service().Signal(SIGTERM);  // a second signal changes nothing
  EXPECT_EQ(stack.service().Wait(5s), 0) << stack.service().Stderr();
  std::printf(
      "exited %lld ms after SIGTERM with a creation in flight\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
  EXPECT_FALSE(stalled->Finish().ok());
  EXPECT_EQ(stack.Sql("SELECT count(*) FROM problems"), "0");
}

}  // namespace
}  // namespace tester::e2e
