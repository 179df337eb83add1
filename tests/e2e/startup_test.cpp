// The service binary's start-up and shutdown, run for real in a temporary working
// directory against a throwaway PostgreSQL.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "proto/problem/v1/problem.grpc.pb.h"
#include "tests/e2e/service_process.h"
#include "tests/support/pg_cluster.h"

namespace tester::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kPolicy[] = "package problem.rbac\n\nimport rego.v1\n\ndefault allow := false\n";

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [cluster, err] = testsupport::PgCluster::Shared();
    ASSERT_FALSE(err) << err.Text();
    cluster_ = cluster;
    dir_.Write("opa/all.rego", kPolicy);
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    env_ = {
        {"PATH", "/usr/bin:/bin"},
        {"PANDOC", "http://127.0.0.1:1/"},
        {"AUTH", "127.0.0.1:" + std::to_string(FreePort())},  // nothing listens there
        {"ADDRESS", address_},
        {"POSTGRES_DSN", cluster_->Url()},
    };
  }

  // Runs the service to its end and checks the status and the exact standard error.
  void ExpectStartupFailure(const std::string& message) {
    ServiceProcess service(dir_.path(), env_);
    const std::optional<int> status = service.Wait(20s);
    ASSERT_TRUE(status.has_value()) << "still running or killed; stderr: " << service.Stderr();
    EXPECT_EQ(*status, 2);
    EXPECT_EQ(service.Stderr(), message + "\n");
  }

  // Waits until the service answers on its address.
  static bool WaitServing(const std::string& address) {
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    return channel->WaitForConnected(std::chrono::system_clock::now() + 20s);
  }

  testsupport::PgCluster* cluster_ = nullptr;
  TempDir dir_;
  std::string address_;
  Env env_;
};

TEST_F(StartupTest, ConfigurationFailuresEndStartupWithStatus2) {
  struct Case {
    const char* name;
    std::optional<std::string> dotenv;  // nullopt: no .env at all
    Env set;
    std::vector<std::string> unset;
    std::string message;
  };
  const Case cases[] = {
      {"no .env even with every variable set",
       std::nullopt,
       {},
       {},
       "error reading config: open .env: no such file or directory"},
      {"ENV empty",
       "",
       {{"ENV", ""}},
       {},
       R"(error reading config: env expected "prod" or "dev", got "")"},
      {"ENV with a capital",
       "",
       {{"ENV", "Prod"}},
       {},
       R"(error reading config: env expected "prod" or "dev", got "Prod")"},
      {"ENV from .env wins",
       "ENV=staging\n",
       {{"ENV", "dev"}},
       {},
       R"(error reading config: env expected "prod" or "dev", got "staging")"},
      {"PANDOC and ADDRESS absent name only the first",
       "",
       {},
       {"PANDOC", "ADDRESS"},
       R"(error reading config: field "Pandoc" is required but the value is not provided)"},
      {"AUTH absent",
       "",
       {},
       {"AUTH"},
       R"(error reading config: field "Auth" is required but the value is not provided)"},
      {"a hyphen in a name",
       "BAD-NAME=2\n",
       {},
       {},
       "error reading config: config file parsing error: unexpected character '-' in variable "
       "name near \"BAD-NAME=2\\n\""},
      {"a limit that is not a count",
       "SERVER_MAX_THREADS=many\n",
       {},
       {},
       R"(error reading config: SERVER_MAX_THREADS: bad count "many")"},
      {"a timeout without its unit",
       "STREAM_IDLE_TIMEOUT=30\n",
       {},
       {},
       R"(error reading config: STREAM_IDLE_TIMEOUT: bad duration "30")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_.path() + "/.env").c_str());
    if (c.dotenv) dir_.Write(".env", *c.dotenv);
    const Env saved = env_;
    for (const auto& [k, v] : c.set) env_[k] = v;
    for (const auto& k : c.unset) env_.erase(k);
    ExpectStartupFailure(c.message);
    env_ = saved;
  }
}

TEST_F(StartupTest, UnreachableDatabaseEndsStartup) {
  dir_.Write(".env", "");
  env_["POSTGRES_DSN"] = "postgres://postgres@127.0.0.1:" + std::to_string(FreePort()) + "/tester";
  ServiceProcess service(dir_.path(), env_);
  ASSERT_EQ(service.Wait(20s), 2);
  const std::string err = service.Stderr();
  EXPECT_NE(err.find("127.0.0.1"), std::string::npos) << err;
  EXPECT_EQ(err.find("error reading config"), std::string::npos) << err;
}

TEST_F(StartupTest, MissingPolicyEndsStartup) {
  dir_.Write(".env", "");
  ::unlink((dir_.path() + "/opa/all.rego").c_str());
  ExpectStartupFailure("open ./opa/all.rego: no such file or directory");
}

TEST_F(StartupTest, APolicyThatDoesNotCompileEndsStartup) {
  dir_.Write(".env", "");
  dir_.Write("opa/all.rego", "package problem.rbac\n\nallow if {\n");
  ServiceProcess service(dir_.path(), env_);
  ASSERT_EQ(service.Wait(20s), 2);
  const std::string err = service.Stderr();
  EXPECT_EQ(err.rfind("./opa/all.rego:", 0), 0U) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(StartupTest, AddressInUseEndsStartup) {
  dir_.Write(".env", "");
  ServiceProcess first(dir_.path(), env_);
  ASSERT_TRUE(WaitServing(address_)) << first.Stderr();
  ExpectStartupFailure("listen tcp " + address_ + ": bind: address already in use");
}

TEST_F(StartupTest, ServesUntilASignalThenExits0) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The environment's ADDRESS is overridden by .env; an empty .env would serve too.
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    env_["ADDRESS"] = "256.0.0.1:1";
    dir_.Write(".env", "# local stack\nADDRESS=" + address_ + "\n");
    ServiceProcess service(dir_.path(), env_);
    ASSERT_TRUE(WaitServing(address_)) << service.Stderr();

    auto stub = problem::v1::ProblemService::NewStub(
        grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    problem::v1::ReadProblemResponse resp;
    const grpc::Status status = stub->ReadProblem(&ctx, problem::v1::ReadProblemRequest(), &resp);
    // The policy allows nothing.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED) << status.error_message();
    EXPECT_EQ(status.error_message(), "permission error: permission denied");

    service.Signal(sig);
    service.Signal(sig);  // a second signal changes nothing
    EXPECT_EQ(service.Wait(10s), 0) << service.Stderr();
    EXPECT_EQ(service.Stderr(), "");
  }
}

}  // namespace
}  // namespace tester::e2e
