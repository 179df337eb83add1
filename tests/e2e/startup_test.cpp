// The service binary's start-up and shutdown, run for real in a temporary working
// directory against a throwaway PostgreSQL.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "proto/problem/v1/problem.grpc.pb.h"
#include "tests/e2e/service_process.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/tcp_proxy.h"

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
      {"a wait bound that is not a duration",
       "PANDOC_TIMEOUT=1.5s\n",
       {},
       {},
       "error reading config: PANDOC_TIMEOUT: bad duration \"1.5s\""},
      {"a pool cap that is not a count",
       "",
       {{"POSTGRES_MAX_CONNS", "-1"}},
       {},
       "error reading config: POSTGRES_MAX_CONNS: bad count \"-1\""},
      {"PANDOC_MAX_ANSWER not a size",
       "PANDOC_MAX_ANSWER=4 MiB\n",
       {},
       {},
       R"(error reading config: PANDOC_MAX_ANSWER: "4 MiB" is not a number of bytes (such as 4194304, 512KiB, 4MiB))"},
      {"PANDOC_MAX_ANSWER empty, as any other count",
       "PANDOC_MAX_ANSWER=\n",
       {},
       {},
       R"(error reading config: PANDOC_MAX_ANSWER: "" is not a number of bytes (such as 4194304, 512KiB, 4MiB))"},
      {"a conversion bound past what the clock can add",
       "PANDOC_TIMEOUT=2562047h\n",
       {},
       {},
       R"(error reading config: PANDOC_TIMEOUT: duration "2562047h" is too long (at most 876000h))"},
      {"a transaction bound past what the clock can add",
       "",
       {{"POSTGRES_TX_TIMEOUT", "2147483647h"}},
       {},
       R"(error reading config: POSTGRES_TX_TIMEOUT: duration "2147483647h" is too long (at most 876000h))"},
      {"a hyphen in a name",
       "BAD-NAME=2\n",
       {},
       {},
       "error reading config: config file parsing error: unexpected character '-' in variable "
       "name near \"BAD-NAME=2\\n\""},
      {"references that double a value on every line",
       [] {
         std::string text = "A=x\n";
         for (int i = 0; i < 60; ++i) text += "A=${A}${A}\n";
         return text;
       }(),
       {},
       {},
       "error reading config: config file parsing error: value of \"A\" grows past 1048576 "
       "bytes through references"},
      {"a limit that is not a count",
       "SERVER_MAX_THREADS=many\n",
       {},
       {},
       R"(error reading config: SERVER_MAX_THREADS: bad count "many")"},
      {"no connection to the session service",
       "AUTH_CONNECTIONS=0\n",
       {},
       {},
       "error reading config: AUTH_CONNECTIONS: 0 connections (from 1 to 256)"},
      {"connections to the session service that are not a count",
       "AUTH_CONNECTIONS=eight\n",
       {},
       {},
       R"(error reading config: AUTH_CONNECTIONS: bad count "eight")"},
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

// A database path that accepts connections and never answers: the start-up ping hangs.
class HangingDatabaseTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    if (HasFatalFailure()) return;
    auto proxy = testsupport::TcpProxy::Start(cluster_->Port());
    ASSERT_FALSE(proxy.err) << proxy.err.Text();
    proxy_ = std::move(proxy.value);
    proxy_->Freeze();
    dir_.Write(".env", "");
    env_["POSTGRES_DSN"] =
        "postgres://postgres@127.0.0.1:" + std::to_string(proxy_->Port()) + "/tester";
  }
  // Waits until the service has connected to the database's address, so that it is
  // inside the ping.
  bool WaitConnected(int before) {
    for (int i = 0; i < 1000 && proxy_->Accepted() == before; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return proxy_->Accepted() > before;
  }

  std::unique_ptr<testsupport::TcpProxy> proxy_;
};

TEST_F(HangingDatabaseTest, ASignalDuringStartupEndsTheProcessWith0) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const int before = proxy_->Accepted();
    ServiceProcess service(dir_.path(), env_);
    ASSERT_TRUE(WaitConnected(before)) << service.Stderr();
    std::this_thread::sleep_for(200ms);  // well inside the ping
    service.Signal(sig);
    EXPECT_EQ(service.Wait(5s), 0) << service.Stderr();
    EXPECT_EQ(service.Stderr(), "");
  }
}

TEST_F(HangingDatabaseTest, ConnectTimeoutBoundsTheStartupPing) {
  env_["POSTGRES_DSN"] += "?connect_timeout=2";
  ServiceProcess service(dir_.path(), env_);
  // Two seconds, plus what a loaded 2-core machine adds.
  ASSERT_EQ(service.Wait(5s), 2) << service.Stderr();
  const std::string err = service.Stderr();
  EXPECT_NE(err.find("timeout expired"), std::string::npos) << err;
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

TEST_F(StartupTest, TheSettingsChooseTheBuiltinsThePolicyMayCall) {
  struct Case {
    const char* name;
    const char* call;  // a built-in call the policy makes
    const char* env;
    const char* stderrHas;  // empty: the service serves
  };
  const Case cases[] = {
      {"every built-in but the network ones by default", "net.lookup_ip_addr(\"localhost\")", "",
       ""},
      {"a namespace denied", "net.lookup_ip_addr(\"localhost\")",
       "POLICY_DENY_BUILTINS=time.*, net.*\n", "undefined function net.lookup_ip_addr"},
      {"http.send without the network", "http.send({})", "",
       "undefined function http.send"},
      {"http.send with the network", "http.send({})", "POLICY_ALLOW_NET=true\n", ""},
      {"a denied name that names no built-in", "time.now_ns()",
       "POLICY_DENY_BUILTINS=net.lookup_ip\n",
       "rego: denied built-in net.lookup_ip does not exist"},
      {"a network switch that is no boolean", "time.now_ns()", "POLICY_ALLOW_NET=yes\n",
       "error reading config: POLICY_ALLOW_NET: want true or false, got \"yes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dir_.Write(".env", c.env);
    dir_.Write("opa/all.rego", std::string(kPolicy) + "\nallow if {\n\tinput.never\n\t_ := " +
                                   c.call + "\n}\n");
    ServiceProcess service(dir_.path(), env_);
    if (*c.stderrHas == '\0') {
      EXPECT_TRUE(WaitServing(address_)) << service.Stderr();
      service.Signal(SIGTERM);
      EXPECT_EQ(service.Wait(20s), 0) << service.Stderr();
    } else {
      EXPECT_EQ(service.Wait(20s), 2);
      EXPECT_NE(service.Stderr().find(c.stderrHas), std::string::npos) << service.Stderr();
    }
  }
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

// A stop with a drain: health turns NOT_SERVING at the first signal and stays so, though
// the database check that keeps it in step with the primary goes on every second; a second
// signal ends the drain at once.
TEST_F(StartupTest, HealthStaysNotServingThroughTheDrainAndASecondSignalEndsIt) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    env_["ADDRESS"] = address_;
    dir_.Write(".env", "SHUTDOWN_DRAIN=10m\n");
    ServiceProcess service(dir_.path(), env_);
    ASSERT_TRUE(WaitServing(address_)) << service.Stderr();
    auto health = grpc::health::v1::Health::NewStub(
        grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
    auto check = [&] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 5s);
      grpc::health::v1::HealthCheckRequest req;
      req.set_service(std::string(problem::v1::ProblemService::service_full_name()));
      grpc::health::v1::HealthCheckResponse resp;
      const grpc::Status status = health->Check(&ctx, req, &resp);
      EXPECT_TRUE(status.ok()) << status.error_message();
      return resp.status();
    };
    ASSERT_EQ(check(), grpc::health::v1::HealthCheckResponse::SERVING);

    service.Signal(sig);
    // NOT_SERVING once the service has seen the signal (a moment later, on a thread of its
    // own), then for three and a half periods of the database check, which used to set
    // SERVING again.
    const auto seen = std::chrono::steady_clock::now() + 5s;
    while (check() != grpc::health::v1::HealthCheckResponse::NOT_SERVING &&
           std::chrono::steady_clock::now() < seen) {
      std::this_thread::sleep_for(10ms);
    }
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    int checks = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (checks++ > 0) std::this_thread::sleep_for(100ms);
      ASSERT_EQ(check(), grpc::health::v1::HealthCheckResponse::NOT_SERVING) << checks;
    }
    ASSERT_FALSE(service.Wait(0ms).has_value()) << "ended before its drain";

    const auto second = std::chrono::steady_clock::now();
    service.Signal(sig);
    EXPECT_EQ(service.Wait(10s), 0) << service.Stderr();
    EXPECT_LT(std::chrono::steady_clock::now() - second, 5s);
  }
}

TEST_F(StartupTest, TheServiceLogsItsStartAndItsCallsAsEnvAndLogLevelAsk) {
  struct Case {
    const char* env;
    const char* logLevel;  // nullptr: not set
    bool serving, call;
  };
  const Case cases[] = {
      {"prod", nullptr, false, false}, {"prod", "", false, false},   {"prod", "info", true, false},
      {"prod", "debug", true, true},   {"dev", nullptr, true, true}, {"dev", "warn", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " LOG_LEVEL=" + (c.logLevel ? c.logLevel : "(unset)"));
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    env_["ADDRESS"] = address_;
    env_["ENV"] = c.env;
    env_.erase("LOG_LEVEL");
    if (c.logLevel != nullptr) env_["LOG_LEVEL"] = c.logLevel;
    dir_.Write(".env", "");
    ServiceProcess service(dir_.path(), env_);
    ASSERT_TRUE(WaitServing(address_)) << service.Stderr();

    auto stub = problem::v1::ProblemService::NewStub(
        grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ctx.AddMetadata("token", "never-logged-token");
    problem::v1::ReadProblemResponse resp;
    ASSERT_EQ(stub->ReadProblem(&ctx, problem::v1::ReadProblemRequest(), &resp).error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
    service.Signal(SIGTERM);
    ASSERT_EQ(service.Wait(10s), 0) << service.Stderr();

    const std::string log = service.Stderr();
    const bool dev = std::string(c.env) == "dev";
    const std::string serving = dev ? "\tINFO\tmain/main.cpp:" : R"({"level":"info")";
    EXPECT_EQ(log.find(serving) != std::string::npos, c.serving) << log;
    if (c.serving) {
      const std::string fields =
          dev ? R"({"address": ")" + address_ + R"(", "policy": "./opa/all.rego")"
              : R"("msg":"serving","address":")" + address_ + R"(","policy":"./opa/all.rego")";
      EXPECT_NE(log.find(fields), std::string::npos) << log;
    }
    const std::string call =
        dev ? "\tcall\t{\"method\": \"/problem.v1.ProblemService/ReadProblem\", \"code\": "
              "\"PermissionDenied\", \"duration\": \""
            : R"("msg":"call","method":"/problem.v1.ProblemService/ReadProblem","code":)"
              R"("PermissionDenied","duration":")";
    EXPECT_EQ(log.find(call) != std::string::npos, c.call) << log;
    if (c.call) {
      const std::string user = dev ? R"("user_id": "anonymous")" : R"("user_id":"anonymous")";
      EXPECT_NE(log.find(user), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("never-logged-token"), std::string::npos) << log;
  }

  env_["LOG_LEVEL"] = "loud";
  dir_.Write(".env", "");
  ExpectStartupFailure(
      R"(error reading config: log level expected "debug", "info", "warn", "error" or "fatal", )"
      R"(got "loud")");
}

}  // namespace
}  // namespace tester::e2e
