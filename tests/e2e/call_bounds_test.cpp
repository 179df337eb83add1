// The service's own bounds on what it waits for: the ceilings of the calls it makes for an
// incoming call without a deadline, against a session service that takes every call and
// never answers it and a Pandoc server that accepts connections and never answers; and the
// cap on its database connections, under a burst of reads that a lock holds up.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "proto/problem/v1/problem.grpc.pb.h"
#include "proto/session/v1/session.grpc.pb.h"
#include "tests/e2e/service_process.h"
#include "tests/e2e/stack.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/tcp_proxy.h"

namespace tester::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr char kPolicy[] = "package problem.rbac\n\nimport rego.v1\n\ndefault allow := true\n";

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
    cluster_ = cluster;
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&sessions_);
    sessionServer_ = builder.BuildAndStart();
    ASSERT_NE(sessionServer_, nullptr);

    // A proxy that is never thawed: it accepts and forwards nothing.
    auto pandoc = testsupport::TcpProxy::Start(1);
    ASSERT_FALSE(pandoc.err) << pandoc.err.Text();
    pandoc_ = std::move(pandoc.value);
    pandoc_->Freeze();

    dir_.Write("opa/all.rego", kPolicy);
    dir_.Write(".env", "");
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    const Env env = {
        {"PATH", "/usr/bin:/bin"},
        {"PANDOC", "http://127.0.0.1:" + std::to_string(pandoc_->Port()) + "/"},
        {"PANDOC_TIMEOUT", "1s"},
        {"AUTH", "127.0.0.1:" + std::to_string(port)},
        {"AUTH_TIMEOUT", "1s"},
        {"ADDRESS", address_},
        {"POSTGRES_DSN", cluster->Url()},
        {"POSTGRES_MAX_CONNS", std::to_string(kMaxConns)},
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

  // Runs call on a thread of its own; a call still running `limit` after it began is
  // cancelled through cancel, so that a wait that nothing bounds fails the test instead of
  // hanging it. Gives the call's status and how long it took.
  static std::pair<grpc::Status, SteadyClock::duration> Bounded(
      std::chrono::milliseconds limit, grpc::ClientContext& ctx,
      const std::function<grpc::Status()>& call) {
    const auto start = SteadyClock::now();
    auto running = std::async(std::launch::async, call);
    if (running.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after " << limit.count() << " ms";
      ctx.TryCancel();
    }
    const grpc::Status status = running.get();
    return {status, SteadyClock::now() - start};
  }

  static constexpr int kMaxConns = 10;

  testsupport::PgCluster* cluster_ = nullptr;
  SilentSessions sessions_;
  std::unique_ptr<grpc::Server> sessionServer_;
  std::unique_ptr<testsupport::TcpProxy> pandoc_;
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
      // AUTH_TIMEOUT (1 s) ends the lookup; the caller goes on as anonymous and finds no
      // problem 0.
      {"no deadline", std::nullopt, grpc::StatusCode::NOT_FOUND, 1000ms},
      // A deadline of the caller's own is kept, even when it is longer than the ceiling.
      {"deadline beyond the ceiling", 2500ms, grpc::StatusCode::DEADLINE_EXCEEDED, 2500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls = sessions_.calls;
    grpc::ClientContext ctx;
    ctx.AddMetadata("token", "t");
    if (c.deadline) ctx.set_deadline(std::chrono::system_clock::now() + *c.deadline);
    auto [status, took] = Bounded(c.bound + 3s, ctx, [&] {
      problem::v1::ReadProblemResponse resp;
      return stub_->ReadProblem(&ctx, problem::v1::ReadProblemRequest(), &resp);
    });
    EXPECT_EQ(status.error_code(), c.want) << status.error_message();
    EXPECT_LT(took, c.bound + 2s);
    EXPECT_GE(took, c.bound - 100ms);
    EXPECT_EQ(sessions_.calls, calls + 1);
  }
}

TEST_F(CallBoundsTest, AConversionOfACreationWithoutDeadlineEndsAtTheCeiling) {
  // No token: no session call, only the conversion waits.
  grpc::ClientContext ctx;
  auto [status, took] = Bounded(4s, ctx, [&] {
    problem::v1::CreateProblemResponse resp;
    auto writer = stub_->CreateProblem(&ctx, &resp);
    writer->Write(Stack::ProblemMsg("bounded", "Print $a+b$."));
    writer->Write(Stack::Chunk("1 2\n3\n"));
    writer->WritesDone();
    return writer->Finish();
  });
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.error_message().find("deadline"), std::string::npos) << status.error_message();
  EXPECT_LT(took, 1s + 2s);
  EXPECT_GE(pandoc_->Accepted(), 1);
}

TEST_F(CallBoundsTest, ABurstOfBlockedReadsStaysWithinThePoolCap) {
  constexpr int kReads = 150;
  // Holds every read of problems until it commits.
  struct ConnCloser {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  std::unique_ptr<PGconn, ConnCloser> locker(PQconnectdb(cluster_->Dsn().c_str()));
  ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
  auto exec = [&](const char* sql) {
    PGresult* r = PQexec(locker.get(), sql);
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  };
  ASSERT_TRUE(exec("BEGIN; LOCK TABLE problems IN ACCESS EXCLUSIVE MODE"))
      << PQerrorMessage(locker.get());

  std::mutex mu;
  std::map<grpc::StatusCode, int> outcomes;
  std::string lastError;
  std::vector<std::thread> readers;
  for (int i = 0; i < kReads; ++i) {
    readers.emplace_back([&] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 30s);
      problem::v1::ReadProblemRequest req;
      req.set_id(1);
      problem::v1::ReadProblemResponse resp;
      const grpc::Status status = stub_->ReadProblem(&ctx, req, &resp);
      std::lock_guard lock(mu);
      ++outcomes[status.error_code()];
      if (status.error_code() != grpc::StatusCode::NOT_FOUND) lastError = status.error_message();
    });
  }
  // Every read is held by the lock or waits for a connection.
  std::this_thread::sleep_for(1s);
  auto held = cluster_->QueryValue(
      "SELECT count(*) FROM pg_stat_activity WHERE datname = 'tester' AND pid <> "
      "pg_backend_pid() AND pid <> " +
      std::to_string(PQbackendPID(locker.get())));
  ASSERT_FALSE(held.err) << held.err.Text();
  EXPECT_EQ(std::stoi(held.value), kMaxConns);

  ASSERT_TRUE(exec("COMMIT"));
  for (auto& t : readers) t.join();
  // No problem 1: every read finds nothing, none fails for want of a connection.
  EXPECT_EQ(outcomes[grpc::StatusCode::NOT_FOUND], kReads) << lastError;
}

}  // namespace
}  // namespace tester::e2e
