// The service's own ceiling on what it waits for on behalf of a call without a deadline,
// against a session service that takes every call and never answers it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "proto/problem/v1/problem.grpc.pb.h"
#include "proto/session/v1/session.grpc.pb.h"
#include "tests/e2e/service_process.h"
#include "tests/support/pg_cluster.h"

namespace tester::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr char kPolicy[] = "package problem.rbac\n\nimport rego.v1\n\ndefault allow := false\n";

// Takes every Read and holds it until its caller gives up.
class SilentSessions final : public session::v1::SessionService::Service {
 public:
  grpc::Status Read(grpc::ServerContext* ctx, const session::v1::ReadSessionRequest*,
                    session::v1::ReadSessionResponse*) override {
    ++calls;
    while (!ctx->IsCancelled() && !stopping) std::this_thread::sleep_for(5ms);
    if (ctx->IsCancelled()) ++givenUp;
    return {grpc::StatusCode::UNAVAILABLE, "never answered"};
  }
  std::atomic<int> calls{0};
  std::atomic<int> givenUp{0};
  std::atomic<bool> stopping{false};
};

class CallBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cluster, err] = testsupport::PgCluster::Shared();
    ASSERT_FALSE(err) << err.Text();
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&sessions_);
    sessionServer_ = builder.BuildAndStart();
    ASSERT_NE(sessionServer_, nullptr);

    dir_.Write("opa/all.rego", kPolicy);
    dir_.Write(".env", "");
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    const Env env = {
        {"PATH", "/usr/bin:/bin"},
        {"PANDOC", "http://127.0.0.1:1/"},
        {"AUTH", "127.0.0.1:" + std::to_string(port)},
        {"AUTH_TIMEOUT", "1s"},
        {"ADDRESS", address_},
        {"POSTGRES_DSN", cluster->Url()},
    };
    service_ = std::make_unique<ServiceProcess>(dir_.path(), env);
    auto channel = grpc::CreateChannel(address_, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 20s))
        << service_->Stderr();
    stub_ = problem::v1::ProblemService::NewStub(channel);
  }
  void TearDown() override {
    if (service_) {
      service_->Signal(SIGTERM);
      EXPECT_EQ(service_->Wait(10s), 0) << service_->Stderr();
    }
    sessions_.stopping = true;
    if (sessionServer_) sessionServer_->Shutdown(std::chrono::system_clock::now() + 1s);
  }

  SilentSessions sessions_;
  std::unique_ptr<grpc::Server> sessionServer_;
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<problem::v1::ProblemService::Stub> stub_;
};

TEST_F(CallBoundsTest, ASessionCallOfACallWithoutDeadlineEndsAtTheCeiling) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> deadline;
    grpc::StatusCode want;
    std::chrono::milliseconds bound;  // when the call ends at the latest, before the margin
  };
  const Case cases[] = {
      // AUTH_TIMEOUT (1 s) ends the lookup; the caller goes on as anonymous and is refused.
      {"no deadline", std::nullopt, grpc::StatusCode::PERMISSION_DENIED, 1000ms},
      // A deadline of the caller's own is kept, even when it is longer than the ceiling.
      {"deadline beyond the ceiling", 2500ms, grpc::StatusCode::DEADLINE_EXCEEDED, 2500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls = sessions_.calls;
    grpc::ClientContext ctx;
    ctx.AddMetadata("token", "t");
    if (c.deadline) ctx.set_deadline(std::chrono::system_clock::now() + *c.deadline);
    const auto start = SteadyClock::now();
    auto call = std::async(std::launch::async, [&] {
      problem::v1::ReadProblemResponse resp;
      return stub_->ReadProblem(&ctx, problem::v1::ReadProblemRequest(), &resp);
    });
    // A call that nothing bounds is cut off here, so that it fails the test instead of
    // hanging it.
    if (call.wait_for(c.bound + 3s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after " << (c.bound + 3s).count() << " ms";
      ctx.TryCancel();
    }
    const grpc::Status status = call.get();
    const auto took = SteadyClock::now() - start;
    EXPECT_EQ(status.error_code(), c.want) << status.error_message();
    EXPECT_LT(took, c.bound + 2s);
    EXPECT_GE(took, c.bound - 100ms);
    EXPECT_EQ(sessions_.calls, calls + 1);
  }
}

}  // namespace
}  // namespace tester::e2e
