#include "internal/transport/server.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "proto/problem/v1/problem.grpc.pb.h"

namespace tester::transport {
namespace {

using errors::Err;
using errors::Result;

class NoProblems final : public ProblemService {
 public:
  Err CanCreateProblem(const Context&) override { return nullptr; }
  Result<std::int32_t> CreateProblem(const Context&, const models::Problem&) override { return {}; }
  Err DeleteProblem(const Context&, std::int32_t) override { return nullptr; }
  Result<models::Problem> ReadProblemById(const Context&, std::int32_t) override { return {}; }
  Err UpdateProblem(const Context&, const models::Problem&) override { return nullptr; }
};

class NoSessions final : public SessionClient {
 public:
  Result<session::v1::ReadSessionResponse> Read(const Context&,
                                                const session::v1::ReadSessionRequest&) override {
    return {{}, errors::New("no session service")};
  }
};

class NoUsers final : public UserService {
 public:
  Err CreateUser(const Context&, const models::User&) override { return errors::New("no"); }
  Result<models::User> ReadUserById(const Context&, std::int32_t) override {
    return {{}, errors::New("no")};
  }
};

struct Fixture {
  NoProblems problems;
  NoSessions sessions;
  NoUsers users;
  std::unique_ptr<TesterServer> server = NewTesterServer(problems, sessions, users);
};

TEST(TesterServerTest, ServesBaseAnswersOverRealGrpc) {
  Fixture f;
  auto [listener, err] = ListenTCP("127.0.0.1:0");
  ASSERT_FALSE(err) << err.Text();
  Err served;
  std::thread serving([&] { served = f.server->Start(*listener); });

  auto channel = grpc::CreateChannel(listener->Addr(), grpc::InsecureChannelCredentials());
  auto stub = problem::v1::ProblemService::NewStub(channel);
  {
    grpc::ClientContext ctx;
    problem::v1::ReadProblemResponse resp;
    grpc::Status status = stub->ReadProblem(&ctx, problem::v1::ReadProblemRequest(), &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method ReadProblem not implemented");
  }
  {
    grpc::ClientContext ctx;
    google::protobuf::Empty resp;
    grpc::Status status = stub->DeleteProblem(&ctx, problem::v1::DeleteProblemRequest(), &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method DeleteProblem not implemented");
  }
  {
    grpc::ClientContext ctx;
    problem::v1::CreateProblemResponse resp;
    auto writer = stub->CreateProblem(&ctx, &resp);
    writer->WritesDone();
    grpc::Status status = writer->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "method CreateProblem not implemented");
  }

  f.server->Stop();
  serving.join();
  EXPECT_FALSE(served) << served.Text();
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

TEST(TesterServerTest, RetriesTemporaryAcceptFailuresAndEndsOnOthers) {
  Fixture f;
  ScriptedListener listener({EMFILE, ECONNABORTED, ENFILE, EBADF});
  const auto started = std::chrono::steady_clock::now();
  const Err err = f.server->Start(listener);
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(listener.accepts, 4);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "accept tcp 127.0.0.1:1: accept4: bad file descriptor");
  // Pauses of 5, 10 and 20 ms came before the final failure.
  EXPECT_GE(waited, std::chrono::milliseconds(35));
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
