// A whole local stack for end-to-end tests: the real service binary in a temporary working
// directory, over a PostgreSQL database of its own, the local Pandoc conversion server (over
// the real pandoc) and the local session server, with a real gRPC client.
//
// Users 1, 2 and 3 are stored as admin, moderator and participant; the session server knows
// the tokens "t-admin" (1), "t-mod" (2), "t-part" (3), "t-new" (99) and "t-zero" (0).
#pragma once

#include <grpcpp/grpcpp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proto/problem/v1/problem.grpc.pb.h"
#include "tests/e2e/service_process.h"
#include "tests/support/pg_cluster.h"

namespace tester::e2e {

// The policy of most tests: everyone reads; moderators and admins (role 2 and up) do
// everything.
inline constexpr char kEveryoneReadsPolicy[] = R"(package problem.rbac
import rego.v1
default allow := false
allow if input.action == "read"
allow if input.user.role >= 2
)";

struct StackOptions {
  explicit StackOptions(std::string policyText) : policy(std::move(policyText)) {}
  std::string policy;
  // The cluster to use; the process-wide shared one when null.
  testsupport::PgCluster* cluster = nullptr;
  // A Pandoc address of the test's own instead of the local server.
  std::string pandocUrl;
  // False: the database holds the original four tables only, without those that keep test
  // data and statements.
  bool judgeTables = true;
  // More environment for the service.
  Env serviceEnv;
  // A command that runs the service binary (given as its last argument), such as
  // {"unshare", "--pid", "--fork"}; empty: the binary itself.
  std::vector<std::string> serviceWrapper;
};

class Stack {
 public:
  // Starts everything; check `error` (empty when all is up).
  explicit Stack(const StackOptions& options);
  ~Stack();  // stops the service with SIGTERM and expects status 0
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  std::string error;

  grpc::Status Read(const std::string& token, std::int32_t id,
                    problem::v1::ReadProblemResponse* resp = nullptr,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  grpc::Status Delete(const std::string& token, std::int32_t id);
  grpc::Status Create(const std::string& token,
                      const std::vector<problem::v1::CreateProblemRequest>& msgs,
                      std::int32_t* id = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

  static problem::v1::CreateProblemRequest ProblemMsg(const std::string& name,
                                                      const std::string& statement);
  static problem::v1::CreateProblemRequest Chunk(const std::string& bytes);

  std::string OutTxt() const;
  // The first value of the first row of query in the stack's database.
  std::string Sql(const std::string& query) const;
  // Runs statements in the stack's database.
  errors::Err Exec(const std::string& sql) const { return cluster_->Exec(sql, db_); }

  // Kills the service with SIGKILL unless it has ended already, then starts it again in the
  // same directory with the same settings, with a new channel for stub(); gives what went
  // wrong, empty when it listens.
  std::string RestartService();

  TempDir& dir() { return dir_; }
  const std::string& address() const { return address_; }
  testsupport::PgCluster& cluster() { return *cluster_; }
  ServiceProcess& service() { return *service_; }
  ServiceProcess& session() { return *session_; }
  problem::v1::ProblemService::Stub& stub() { return *stub_; }

 private:
  void startService();

  testsupport::PgCluster* cluster_ = nullptr;
  std::string db_;
  TempDir dir_;
  std::string address_;
  int port_ = 0;
  Env serviceEnv_;
  std::vector<std::string> serviceWrapper_;
  std::unique_ptr<ServiceProcess> session_, pandoc_, service_;
  std::unique_ptr<problem::v1::ProblemService::Stub> stub_;
};

}  // namespace tester::e2e
