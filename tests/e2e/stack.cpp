/*
 * Sets up a complete environment in the Stack constructor and gives tests a client for it. The
 * database and the files come first, then the session and conversion servers, then the service,
 * whose environment points to them; only then are the ports waited for. Failures are left in
 * error, which a test must check before it makes a call, since an early return leaves stub_ null.
 * Read, Delete and Create go through stub_, which RestartService replaces together with the
 * process. OutTxt and Sql bypass the service and look at what it left behind.
 */
#include "tests/e2e/stack.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

namespace tester::e2e {

using namespace std::chrono_literals;
using problem::v1::CreateProblemRequest;

namespace {

// One token and its user id per line. Users 99 and 0 get no row in the constructor's INSERT, so
// their first call meets a service that has not stored them.
constexpr char kTokens[] =
    "t-admin 1\n"
    "t-mod 2\n"
    "t-part 3\n"
    "t-new 99\n"
    "t-zero 0\n";

void Prepare(grpc::ClientContext& ctx, const std::string& token,
             std::chrono::milliseconds timeout) {
  // The deadline turns a hung call into a failed one. With an empty token no metadata is sent at
  // all, which makes the caller anonymous.
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  if (!token.empty()) ctx.AddMetadata("token", token);
}

}  // namespace

Stack::Stack(const StackOptions& options) {
  cluster_ = options.cluster;
  if (cluster_ == nullptr) {
    auto [shared, err] = testsupport::PgCluster::Shared();
    if (err) {
      error = err.Text();
      return;
    }
    cluster_ = shared;
  }
  auto [db, dbErr] = cluster_->NewDatabase();
  if (dbErr) {
    error = dbErr.Text();
    return;
  }
  db_ = db;
  if (!options.judgeTables) {
    if (errors::Err err = cluster_->Exec(
            "DROP TABLE problem_test_chunks, problem_test_data, problem_statements", db_)) {
      error = err.Text();
      return;
    }
  }
  // The ids match kTokens: user 1 gets role 3, user 2 role 2 and user 3 role 1.
  if (errors::Err err =
          cluster_->Exec("INSERT INTO users (user_id, role) VALUES (1, 3), (2, 2), (3, 1)", db_)) {
    error = err.Text();
    return;
  }

  dir_.Write("tokens", kTokens);
  dir_.Write("opa/all.rego", options.policy);
  dir_.Write(".env", "");
  const int sessionPort = FreePort(), port = FreePort();
  session_ = std::make_unique<ServiceProcess>(
      dir_.path(), Env{}, BuildBinary("session-dev-server"),
      std::vector<std::string>{"--tokens", dir_.path() + "/tokens", "--listen",
                               "127.0.0.1:" + std::to_string(sessionPort)});
  std::string pandocUrl = options.pandocUrl;
  int pandocPort = 0;
  // With an address from the test, pandoc_ stays null and the wait for its port below is skipped.
  if (pandocUrl.empty()) {
    pandocPort = FreePort();
    pandocUrl = "http://127.0.0.1:" + std::to_string(pandocPort) + "/";
    pandoc_ = std::make_unique<ServiceProcess>(
        dir_.path(), Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path()}},
        BuildBinary("pandoc-http-server"),
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(pandocPort)});
  }
  address_ = "127.0.0.1:" + std::to_string(port);
  port_ = port;
  serviceEnv_ = Env{{"PATH", "/usr/bin:/bin"},
                    {"ENV", "dev"},
                    {"PANDOC", pandocUrl},
                    {"AUTH", "127.0.0.1:" + std::to_string(sessionPort)},
                    {"ADDRESS", address_},
                    {"POSTGRES_DSN", cluster_->Url(db_)}};
  // Applied after the defaults, so a test's value replaces a default of the same name.
  for (const auto& [name, value] : options.serviceEnv) serviceEnv_[name] = value;
  serviceWrapper_ = options.serviceWrapper;
  startService();
  // All processes are already starting, so these waits overlap with each other's start-up. If
  // several fail, error keeps the last one.
  if (!WaitListening(sessionPort, 20s)) error = "session server: " + session_->Stderr();
  if (pandoc_ && !WaitListening(pandocPort, 20s)) error = "pandoc server: " + pandoc_->Stderr();
  if (!WaitListening(port, 20s)) error = "service: " + service_->Stderr();
  stub_ = problem::v1::ProblemService::NewStub(
      grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
}

Stack::~Stack() {
  // service_ is null when the constructor returned early. After this body the members go in
  // reverse order of declaration, so the processes end before dir_ is removed.
  if (service_) {
    service_->Signal(SIGTERM);
    // Wait gives nullopt for a timeout and for death by a signal, so both fail here, as does a
    // nonzero status.
    EXPECT_EQ(service_->Wait(10s), 0) << service_->Stderr();
  }
}

void Stack::startService() {
  if (serviceWrapper_.empty()) {
    service_ = std::make_unique<ServiceProcess>(dir_.path(), serviceEnv_);
    return;
  }
  // The wrapper's first word is the program and the rest go before the service's path:
  // {"/usr/bin/unshare", "--pid"} runs "/usr/bin/unshare --pid <service>". execve does not search
  // PATH, so the first word has to be a path.
  std::vector<std::string> args(serviceWrapper_.begin() + 1, serviceWrapper_.end());
  args.push_back(ServiceBinary());
  service_ = std::make_unique<ServiceProcess>(dir_.path(), serviceEnv_, serviceWrapper_[0], args);
}

std::string Stack::RestartService() {
  // The old process must be gone before startService: the new one is constructed before the
  // assignment destroys the old object, and both use the same port.
  service_->Signal(SIGKILL);
  (void)service_->Wait(10s);
  startService();
  // A channel of its own: the old one may still hold the dead connection.
  stub_ = problem::v1::ProblemService::NewStub(
      grpc::CreateChannel(address_, grpc::InsecureChannelCredentials()));
  if (!WaitListening(port_, 20s)) return "service: " + service_->Stderr();
  return "";
}

grpc::Status Stack::Read(const std::string& token, std::int32_t id,
                         problem::v1::ReadProblemResponse* resp,
                         std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  Prepare(ctx, token, timeout);
  problem::v1::ReadProblemRequest req;
  req.set_id(id);
  problem::v1::ReadProblemResponse ignored;
  return stub_->ReadProblem(&ctx, req, resp ? resp : &ignored);
}

grpc::Status Stack::Delete(const std::string& token, std::int32_t id) {
  grpc::ClientContext ctx;
  Prepare(ctx, token, 20s);
  problem::v1::DeleteProblemRequest req;
  req.set_id(id);
  google::protobuf::Empty resp;
  return stub_->DeleteProblem(&ctx, req, &resp);
}

grpc::Status Stack::Create(const std::string& token, const std::vector<CreateProblemRequest>& msgs,
                           std::int32_t* id, std::chrono::milliseconds timeout) {
  grpc::ClientContext ctx;
  Prepare(ctx, token, timeout);
  problem::v1::CreateProblemResponse resp;
  auto writer = stub_->CreateProblem(&ctx, &resp);
  for (const auto& m : msgs) {
    // A failed Write means the stream is already closed, for instance after a refusal; Finish then
    // gives the reason.
    if (!writer->Write(m)) break;
  }
  writer->WritesDone();
  grpc::Status status = writer->Finish();
  // After a failed call resp is normally still unset, so id becomes 0.
  if (id != nullptr) *id = resp.id();
  return status;
}

CreateProblemRequest Stack::ProblemMsg(const std::string& name, const std::string& statement) {
  CreateProblemRequest msg;
  auto* p = msg.mutable_problem();
  p->set_name(name);
  p->set_description(statement);
  p->set_time_limit(2000);
  p->set_memory_limit(256);
  return msg;
}

CreateProblemRequest Stack::Chunk(const std::string& bytes) {
  CreateProblemRequest msg;
  msg.mutable_test()->set_chunk(bytes);
  return msg;
}

std::string Stack::OutTxt() const {
  // A missing out.txt reads as an empty string, the same as an empty file.
  std::ifstream in(dir_.path() + "/out.txt", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Stack::Sql(const std::string& query) const {
  auto [value, err] = cluster_->QueryValue(query, db_);
  // A failed query marks the test as failed but does not stop it; the caller still gets value.
  EXPECT_FALSE(err) << err.Text();
  return value;
}

}  // namespace tester::e2e
