// Two service replicas on the highly available database (deploy/ha), driven through
// round-robin clients with steady creations and reads while a part of the system dies:
// a service replica (stopped with SIGTERM, then killed), the primary's postmaster alone
// (its keeper restarts it), and the primary node as a whole (the monitor promotes the
// standby). Each case checks that every acknowledged creation is readable afterwards with
// its test data byte for byte, that no problem is stored without its test data,
// that calls succeed again within a bound (the gap is printed), that failed calls failed
// with the statuses storage failures map to, and that no call outlived its deadline. When
// the suite ends, no process of the cluster may be left running.
//
// Needs root (pg_autoctl runs as the postgres user) and pg_autoctl: skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/lib/rpc/client_channel.h"
#include "internal/lib/rpc/status_error.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "proto/problem/v1/problem.grpc.pb.h"
#include "tests/e2e/service_process.h"
#include "tests/e2e/stack.h"
#include "tests/support/ha_cluster.h"

namespace tester::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using testsupport::HaCluster;

constexpr char kTokens[] = "t-admin 1\nt-part 3\n";
constexpr char kService[] = "problem.v1.ProblemService";
// The deadline of every call of the workload.
constexpr auto kCallDeadline = 5s;
// How long after the fault calls must succeed again, at most (generous for a 2-core machine:
// the failover itself takes about 10 s).
constexpr auto kRecoveryBound = 60s;

// The processes whose working folder is folder or lies under it, as "pid command": every
// PostgreSQL process works in its data folder.
std::vector<std::string> ProcessesWorkingUnder(const std::string& folder) {
  std::vector<std::string> found;
  if (folder.empty()) return found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code linkEc;
    const std::string cwd = std::filesystem::read_symlink(entry.path() / "cwd", linkEc);
    if (linkEc || cwd.compare(0, folder.size(), folder) != 0) continue;
    if (cwd.size() > folder.size() && cwd[folder.size()] != '/' && cwd[folder.size()] != ' ') {
      continue;
    }
    std::string command;
    if (FILE* f = std::fopen((entry.path() / "cmdline").c_str(), "r")) {
      for (int c; (c = std::fgetc(f)) != EOF;) command += c == '\0' ? ' ' : static_cast<char>(c);
      std::fclose(f);
    }
    while (!command.empty() && command.back() == ' ') command.pop_back();
    found.push_back(pid + " " + command);
  }
  return found;
}

// The HA database, the Pandoc and session servers, and two replicas of the service.
class HaStack {
 public:
  std::string error;

  HaStack() {
    auto [cluster, err] = HaCluster::Start();
    if (err) {
      error = err.Text();
      return;
    }
    cluster_ = std::move(cluster);
    if (auto r = cluster_->Sql(cluster_->Primary(),
                               "INSERT INTO users (user_id, role) VALUES (1, 3), (3, 1)");
        r.err) {
      error = r.err.Text();
      return;
    }
    dir_.Write("tokens", kTokens);
    const int sessionPort = FreePort(), pandocPort = FreePort();
    session_ = std::make_unique<ServiceProcess>(
        dir_.path(), Env{}, BuildBinary("session-dev-server"),
        std::vector<std::string>{"--tokens", dir_.path() + "/tokens", "--listen",
                                 "127.0.0.1:" + std::to_string(sessionPort)});
    pandoc_ = std::make_unique<ServiceProcess>(
        dir_.path(), Env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir_.path()}},
        BuildBinary("pandoc-http-server"),
        std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(pandocPort)});
    if (!WaitListening(sessionPort, 20s)) error = "session server: " + session_->Stderr();
    if (!WaitListening(pandocPort, 20s)) error = "pandoc server: " + pandoc_->Stderr();
    env_ = Env{{"PATH", "/usr/bin:/bin"},
               {"ENV", "prod"},
               {"PANDOC", "http://127.0.0.1:" + std::to_string(pandocPort) + "/"},
               {"AUTH", "127.0.0.1:" + std::to_string(sessionPort)},
               {"POSTGRES_DSN", cluster_->Dsn()},
               {"POSTGRES_TX_TIMEOUT", "4s"},
               {"SHUTDOWN_DRAIN", "1s"}};
    for (int i = 0; i < 2; ++i) {
      dirs_.push_back(std::make_unique<TempDir>());
      dirs_[i]->Write(".env", "");
      dirs_[i]->Write("opa/all.rego", kEveryoneReadsPolicy);
      ports_.push_back(FreePort());
      replicas_.emplace_back();
      if (!StartReplica(i)) return;
    }
    target_ = "ipv4:127.0.0.1:" + std::to_string(ports_[0]) + ",127.0.0.1:" +
              std::to_string(ports_[1]);
  }
  ~HaStack() { (void)Stop(); }

  // Kills the replicas and stops the cluster: an error when a process of it is left.
  errors::Err Stop() {
    for (auto& r : replicas_) {
      if (r) r->Signal(SIGKILL);
    }
    return cluster_ ? cluster_->Stop() : nullptr;
  }

  bool StartReplica(int i) {
    Env env = env_;
    env["ADDRESS"] = "127.0.0.1:" + std::to_string(ports_[i]);
    replicas_[i] = std::make_unique<ServiceProcess>(dirs_[i]->path(), env);
    if (!WaitListening(ports_[i], 20s)) {
      error = "replica " + std::to_string(i) + ": " + replicas_[i]->Stderr();
      return false;
    }
    return true;
  }
  ServiceProcess& replica(int i) { return *replicas_[i]; }
  std::string ReplicaAddress(int i) const { return "127.0.0.1:" + std::to_string(ports_[i]); }
  HaCluster& cluster() { return *cluster_; }
  std::string cluster_dir() const { return cluster_ ? cluster_->Dir() : ""; }
  // Both replicas, round robin with client-side health checking.
  const std::string& target() const { return target_; }

 private:
  std::unique_ptr<HaCluster> cluster_;
  TempDir dir_;
  std::unique_ptr<ServiceProcess> session_, pandoc_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::vector<int> ports_;
  std::vector<std::unique_ptr<ServiceProcess>> replicas_;
  Env env_;
  std::string target_;
};

// One acknowledged creation, as it was sent.
struct Created {
  std::int32_t id;
  std::string name;
  std::string tests;
};

struct Call {
  Clock::time_point start, end;
  grpc::StatusCode code;
  std::string message;
};

// Creations and reads from a few threads through a round-robin channel, every outcome kept.
class Workload {
 public:
  explicit Workload(const std::string& target) {
    auto channel = rpc::NewClientChannel(target, "round_robin").value;
    stub_ = problem::v1::ProblemService::NewStub(channel);
    for (int w = 0; w < 2; ++w) {
      threads_.emplace_back([this, w] { WriteLoop(w); });
    }
    for (int r = 0; r < 2; ++r) threads_.emplace_back([this] { ReadLoop(); });
  }
  ~Workload() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  std::vector<Created> created() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  std::vector<Call> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<Call> reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // Waits until at least n creations succeeded after t (false after limit).
  bool WaitWritesAfter(Clock::time_point t, int n, std::chrono::seconds limit) const {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (CountOk(writes(), t) >= n && CountOk(reads(), t) >= n) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  static int CountOk(const std::vector<Call>& calls, Clock::time_point after) {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const Call& c) {
      return c.code == grpc::StatusCode::OK && c.start >= after;
    }));
  }

 private:
  void WriteLoop(int writer) {
    for (int n = 0; !stop_; ++n) {
      const std::string name = "p-" + std::to_string(writer) + "-" + std::to_string(n);
      const std::string tests = "tests of " + name + "\n" + std::string(1000 + n % 100, 'x');
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
      ctx.AddMetadata("token", "t-admin");
      problem::v1::CreateProblemResponse resp;
      Call call{Clock::now(), {}, grpc::StatusCode::OK, ""};
      auto writer_ = stub_->CreateProblem(&ctx, &resp);
      (void)writer_->Write(Stack::ProblemMsg(name, "Print $a+b$."));
      (void)writer_->Write(Stack::Chunk(tests));
      writer_->WritesDone();
      const grpc::Status status = writer_->Finish();
      call.end = Clock::now();
      call.code = status.error_code();
      call.message = status.error_message();
      std::lock_guard lock(mu_);
      writes_.push_back(call);
      if (status.ok()) {
        created_.push_back({resp.id(), name, tests});
      }
      if (!status.ok()) std::this_thread::sleep_for(50ms);
    }
  }
  void ReadLoop() {
    while (!stop_) {
      std::int32_t id = 0;
      {
        std::lock_guard lock(mu_);
        if (!created_.empty()) id = created_.back().id;
      }
      if (id == 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
      ctx.AddMetadata("token", "t-part");
      problem::v1::ReadProblemRequest req;
      req.set_id(id);
      problem::v1::ReadProblemResponse resp;
      Call call{Clock::now(), {}, grpc::StatusCode::OK, ""};
      const grpc::Status status = stub_->ReadProblem(&ctx, req, &resp);
      call.end = Clock::now();
      call.code = status.error_code();
      call.message = status.error_message();
      {
        std::lock_guard lock(mu_);
        reads_.push_back(call);
      }
      std::this_thread::sleep_for(status.ok() ? 10ms : 50ms);
    }
  }

  std::unique_ptr<problem::v1::ProblemService::Stub> stub_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::vector<Created> created_;
  std::vector<Call> writes_, reads_;
};

// Watches the health of problem.v1.ProblemService on one replica; keeps every status seen.
class HealthWatch {
 public:
  explicit HealthWatch(const std::string& address) {
    stub_ = grpc::health::v1::Health::NewStub(
        grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    thread_ = std::thread([this] {
      HealthCheckRequest req;
      req.set_service(kService);
      auto reader = stub_->Watch(&ctx_, req);
      HealthCheckResponse resp;
      while (reader->Read(&resp)) {
        std::lock_guard lock(mu_);
        seen_.push_back(resp.status());
      }
      (void)reader->Finish();
      ended_ = true;
    });
  }
  ~HealthWatch() {
    ctx_.TryCancel();
    thread_.join();
  }
  std::vector<HealthCheckResponse::ServingStatus> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool ended() const { return ended_; }
  // Waits until the watch has seen status, among the statuses from the from-th on (false
  // after limit).
  bool WaitFor(HealthCheckResponse::ServingStatus status, std::chrono::seconds limit,
               size_t from = 0) const {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      const auto s = seen();
      if (s.size() > from && std::find(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(),
                                       status) != s.end()) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::unique_ptr<grpc::health::v1::Health::Stub> stub_;
  grpc::ClientContext ctx_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<HealthCheckResponse::ServingStatus> seen_;
  std::atomic<bool> ended_{false};
};

// How the calls of a workload went around a fault at `fault`: the gap from the fault to the
// first success of a call started after it (0 when no call failed), the failed calls by
// status, and whether every failure has an allowed status and every call ended within its
// deadline plus a margin.
// A caller whose user cannot be read is served as the anonymous spectator (the specified
// fallback of authentication, not a failure of the service): a creation whose user lookup
// meets the outage is refused with PERMISSION_DENIED, as the policy decides for spectators.
// Those are counted apart as "anonymous fallback".
void CheckCalls(const char* what, const std::vector<Call>& calls, Clock::time_point fault,
                bool anonymousFallbackDenies) {
  SCOPED_TRACE(what);
  std::map<std::string, int> failures;
  int anonymousFallback = 0;
  std::optional<Clock::time_point> lastFailure, firstOkAfter;
  for (const Call& c : calls) {
    EXPECT_LT(c.end - c.start, kCallDeadline + 3s) << what << " outlived its deadline";
    if (c.code != grpc::StatusCode::OK) {
      if (anonymousFallbackDenies && c.code == grpc::StatusCode::PERMISSION_DENIED) {
        ++anonymousFallback;
      } else {
        ++failures[std::string(rpc::CodeName(c.code))];
        // What storage failures, an unreachable replica and deadlines map to.
        EXPECT_TRUE(c.code == grpc::StatusCode::UNAVAILABLE ||
                    c.code == grpc::StatusCode::UNKNOWN ||
                    c.code == grpc::StatusCode::DEADLINE_EXCEEDED)
            << rpc::CodeName(c.code) << ": " << c.message;
      }
      if (c.start >= fault) lastFailure = std::max(lastFailure.value_or(c.end), c.end);
    }
  }
  // The first success after the last failure that followed the fault.
  for (const Call& c : calls) {
    if (c.code == grpc::StatusCode::OK && c.start >= fault &&
        (!lastFailure || c.end >= *lastFailure)) {
      if (!firstOkAfter || c.end < *firstOkAfter) firstOkAfter = c.end;
    }
  }
  std::string summary;
  for (const auto& [code, n] : failures) summary += " " + code + "=" + std::to_string(n);
  const double gap =
      lastFailure && firstOkAfter
          ? std::chrono::duration<double>(*firstOkAfter - fault).count()
          : 0.0;
  std::printf(
      "  %s: %zu calls, failed:%s; refused as the anonymous fallback: %d; fault to first "
      "success after the outage: %.2f s\n",
      what, calls.size(), summary.empty() ? " none" : summary.c_str(), anonymousFallback, gap);
  ASSERT_TRUE(firstOkAfter.has_value()) << "no successful " << what << " after the fault";
  EXPECT_LT(*firstOkAfter - fault, kRecoveryBound);
}

// The stored test data of problem id, or the failed call's status.
grpc::Status ReadTests(problem::v1::ProblemService::Stub& stub, std::int32_t id,
                       std::string* tests) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  ctx.AddMetadata("token", "t-admin");
  problem::v1::ReadProblemTestsRequest req;
  req.set_id(id);
  auto reader = stub.ReadProblemTests(&ctx, req);
  problem::v1::ReadProblemTestsResponse msg;
  tests->clear();
  while (reader->Read(&msg)) *tests += msg.chunk();
  return reader->Finish();
}

// Every acknowledged creation is there, as it was sent (its test data byte for byte),
// through either replica, and no problem is stored without its test data.
void CheckNothingLost(HaStack& stack, const std::vector<Created>& created) {
  auto channel = rpc::NewClientChannel(stack.target(), "round_robin").value;
  auto stub = problem::v1::ProblemService::NewStub(channel);
  int lost = 0;
  for (const Created& c : created) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ctx.AddMetadata("token", "t-part");
    problem::v1::ReadProblemRequest req;
    req.set_id(c.id);
    problem::v1::ReadProblemResponse resp;
    grpc::Status status = stub->ReadProblem(&ctx, req, &resp);
    std::string tests;
    if (status.ok()) status = ReadTests(*stub, c.id, &tests);
    if (!status.ok() || resp.problem().name() != c.name ||
        resp.problem().description() != "Print $a+b$." || tests != c.tests) {
      ++lost;
      ADD_FAILURE() << "creation " << c.id << " (" << c.name << ") acknowledged but not read back: "
                    << rpc::CodeName(status.error_code()) << " " << status.error_message();
    }
  }
  std::printf("  %zu acknowledged creations, %d lost\n", created.size(), lost);
  // The monitor may name no primary for a moment after a failover, though the replicas
  // already write to the new one.
  std::string primary = stack.cluster().Primary();
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       primary.empty() && std::chrono::steady_clock::now() < until;
       primary = stack.cluster().Primary()) {
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_NE(primary, "") << "no primary named within 30 s";
  auto bare = stack.cluster().Sql(
      primary,
      "SELECT count(*) FROM problems p LEFT JOIN problem_test_data d ON d.problem_id = p.id "
      "WHERE d.id IS NULL");
  ASSERT_FALSE(bare.err) << bare.err.Text();
  EXPECT_EQ(bare.value, "0") << "problems stored without their test data";
}

// Without the HA database (any user): the health service follows a plain PostgreSQL going
// away and coming back, without a call's help, and a stopping replica reports NOT_SERVING
// before it ends.
TEST(HealthTest, FollowsTheDatabaseAndTheStop) {
  auto [cluster, err] = testsupport::PgCluster::Start();
  ASSERT_FALSE(err) << err.Text();
  TempDir dir;
  dir.Write(".env", "");
  dir.Write("opa/all.rego", kEveryoneReadsPolicy);
  const int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ServiceProcess service(dir.path(), Env{{"PATH", "/usr/bin:/bin"},
                                         {"ADDRESS", address},
                                         {"POSTGRES_DSN", cluster->Url()},
                                         {"PANDOC", "http://127.0.0.1:1/"},
                                         {"AUTH", "127.0.0.1:1"},
                                         {"SHUTDOWN_DRAIN", "1s"}});
  ASSERT_TRUE(WaitListening(port, 20s)) << service.Stderr();
  auto health = grpc::health::v1::Health::NewStub(
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  const auto check = [&](const std::string& name) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    HealthCheckRequest req;
    req.set_service(name);
    HealthCheckResponse resp;
    const grpc::Status status = health->Check(&ctx, req, &resp);
    return status.ok() ? resp.status() : HealthCheckResponse::UNKNOWN;
  };

  HealthWatch watch(address);
  ASSERT_TRUE(watch.WaitFor(HealthCheckResponse::SERVING, 5s));
  ASSERT_FALSE(cluster->Stop());
  // Checked every second, each check within a second.
  EXPECT_TRUE(watch.WaitFor(HealthCheckResponse::NOT_SERVING, 5s));
  EXPECT_EQ(check(""), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(check(kService), HealthCheckResponse::NOT_SERVING);
  const size_t down = watch.seen().size();
  ASSERT_FALSE(cluster->StartAgain());
  EXPECT_TRUE(watch.WaitFor(HealthCheckResponse::SERVING, 5s, down));
  EXPECT_EQ(check(""), HealthCheckResponse::SERVING);

  const size_t up = watch.seen().size();
  service.Signal(SIGTERM);
  EXPECT_TRUE(watch.WaitFor(HealthCheckResponse::NOT_SERVING, 5s, up));
  EXPECT_EQ(service.Wait(10s), 0) << service.Stderr();
}

class FailoverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaCluster::Unsupported().empty()) return;
    stack_ = new HaStack();
  }
  static void TearDownTestSuite() {
    if (stack_ == nullptr) return;
    const std::string folder = stack_->cluster_dir();
    const errors::Err err = stack_->Stop();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(ProcessesWorkingUnder(folder), std::vector<std::string>{});
    delete stack_;
    stack_ = nullptr;
  }
  void SetUp() override {
    if (const std::string why = HaCluster::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(stack_->error.empty()) << stack_->error;
  }
  // Runs the workload for a steady moment, applies fault, and checks the outcome once
  // calls succeed again.
  template <class Fault>
  void RunAround(Fault fault) {
    Workload load(stack_->target());
    ASSERT_TRUE(load.WaitWritesAfter(Clock::now(), 5, 30s)) << "the workload does not start";
    std::this_thread::sleep_for(1s);
    const Clock::time_point at = Clock::now();
    fault();
    const bool recovered = load.WaitWritesAfter(Clock::now(), 10, kRecoveryBound);
    std::this_thread::sleep_for(1s);
    load.Stop();
    EXPECT_TRUE(recovered) << "calls do not succeed again; monitor:\n"
                           << stack_->cluster().State();
    CheckCalls("creations", load.writes(), at, true);
    CheckCalls("reads", load.reads(), at, false);
    CheckNothingLost(*stack_, load.created());
  }

  static HaStack* stack_;
};

HaStack* FailoverTest::stack_ = nullptr;

// A replica that is stopped says NOT_SERVING first, and the round-robin clients move to the
// other; one that is killed costs at most the calls it had in flight.
TEST_F(FailoverTest, ReplicaStoppedThenKilled) {
  RunAround([&] {
    HealthWatch watch(stack_->ReplicaAddress(1));
    ASSERT_TRUE(watch.WaitFor(HealthCheckResponse::SERVING, 5s));
    stack_->replica(1).Signal(SIGTERM);
    EXPECT_TRUE(watch.WaitFor(HealthCheckResponse::NOT_SERVING, 5s));
    EXPECT_EQ(stack_->replica(1).Wait(10s), 0);
    ASSERT_TRUE(stack_->StartReplica(1)) << stack_->error;
    std::this_thread::sleep_for(2s);
    stack_->replica(0).Signal(SIGKILL);
    (void)stack_->replica(0).Wait(10s);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(stack_->StartReplica(0)) << stack_->error;
  });
}

// The primary's postmaster dies alone: its keeper starts it again and it stays primary.
TEST_F(FailoverTest, PrimaryPostmasterKilled) {
  const std::string primary = stack_->cluster().Primary();
  ASSERT_FALSE(primary.empty()) << stack_->cluster().State();
  RunAround([&] {
    auto err = stack_->cluster().KillPostmaster(primary);
    ASSERT_FALSE(err) << err.Text();
  });
  // Whichever node the monitor settled on, the pair is in sync again for the next case.
  const std::string now = stack_->cluster().Primary();
  auto err = stack_->cluster().WaitPrimary(now.empty() ? primary : now, 90s);
  ASSERT_FALSE(err) << err.Text() << "\n" << stack_->cluster().State();
}

// The primary node dies as a machine would: the monitor promotes the standby; the replicas
// report NOT_SERVING meanwhile and SERVING again, without a restart.
TEST_F(FailoverTest, PrimaryNodeKilled) {
  const std::string primary = stack_->cluster().Primary();
  ASSERT_FALSE(primary.empty()) << stack_->cluster().State();
  HealthWatch watch(stack_->ReplicaAddress(0));
  ASSERT_TRUE(watch.WaitFor(HealthCheckResponse::SERVING, 5s));
  RunAround([&] {
    auto err = stack_->cluster().KillNode(primary);
    ASSERT_FALSE(err) << err.Text();
  });
  EXPECT_EQ(stack_->cluster().Primary(), HaCluster::Other(primary));
  const auto seen = watch.seen();
  const auto down = std::find(seen.begin(), seen.end(), HealthCheckResponse::NOT_SERVING);
  EXPECT_NE(down, seen.end()) << "the replica never reported NOT_SERVING";
  EXPECT_NE(std::find(down, seen.end(), HealthCheckResponse::SERVING), seen.end())
      << "the replica did not report SERVING again";
}

}  // namespace
}  // namespace tester::e2e
