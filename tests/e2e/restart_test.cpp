// The service ended by kill -9 and by SIGTERM in the middle of an upload, then started again
// as pid 1 of a PID namespace, as in a container, where every start has the same pid: the
// next uploads succeed, the committed data stay, and nothing is left beside "out.txt".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/stack.h"

namespace tester::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kStatement[] = "Print $a+b$.";

const std::vector<std::string> kAsPidOne = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                                            "--kill-child"};

// Whether this machine lets us make PID namespaces (root, no seccomp filter in the way).
bool pidNamespacesWork() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("unshare", "unshare", "--pid", "--fork", "--mount-proc", "true",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The child of parent (the service under unshare), or -1.
pid_t childOf(pid_t parent) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::stringstream ss;
      ss << in.rdbuf();
      const std::string stat = ss.str();
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 1));
      std::string state;
      pid_t ppid = 0;
      fields >> state >> ppid;
      if (ppid == parent) return std::stoi(name);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// Ends the service under unshare with SIGTERM (unshare itself ignores it) before the stack
// expects it to have ended with status 0.
struct StopsTheServiceFirst {
  Stack& stack;
  ~StopsTheServiceFirst() {
    if (stack.service().Wait(0ms)) return;
    if (const pid_t service = childOf(stack.service().pid()); service > 0) {
      ::kill(service, SIGTERM);
    }
  }
};

// Names in the working directory that the test data file's writers use.
std::vector<std::string> litter(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".out.txt")) found.push_back(name);
  }
  return found;
}

TEST(RestartTest, KilledAndStoppedMidUploadThenRestartedAsPidOneLeavesNoLitter) {
  if (!pidNamespacesWork()) GTEST_SKIP() << "unshare --pid is not permitted here";
  StackOptions options(kEveryoneReadsPolicy);
  options.serviceWrapper = kAsPidOne;
  Stack stack(options);
  const StopsTheServiceFirst stop{stack};
  ASSERT_EQ(stack.error, "");
  std::int32_t kept = 0;
  ASSERT_TRUE(stack
                  .Create("t-admin", {Stack::ProblemMsg("kept", kStatement), Stack::Chunk("1 2\n")},
                          &kept)
                  .ok());

  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "kill -9" : "SIGTERM");
    const pid_t service = childOf(stack.service().pid());
    ASSERT_GT(service, 0);  // never -1 below: that would signal every process
    {
      grpc::ClientContext ctx;
      ctx.AddMetadata("token", "t-admin");
      problem::v1::CreateProblemResponse resp;
      auto writer = stack.stub().CreateProblem(&ctx, &resp);
      ASSERT_TRUE(writer->Write(Stack::ProblemMsg("cut short", kStatement)));
      ASSERT_TRUE(writer->Write(Stack::Chunk(std::string(1 << 20, 'x'))));
      std::this_thread::sleep_for(200ms);  // the chunk is in the private file by now
      ::kill(service, sig);
      if (sig == SIGTERM) {
        EXPECT_EQ(stack.service().Wait(10s), 0) << stack.service().Stderr();
      } else {
        (void)stack.service().Wait(10s);
      }
      EXPECT_FALSE(writer->Finish().ok());
    }
    EXPECT_EQ(litter(stack.dir().path()), std::vector<std::string>{}) << "after the end";
    // As an earlier version of the service, named by pid and counter, would have left it.
    stack.dir().Write(".out.txt.1.0.tmp", "left by a crash");
    ASSERT_EQ(stack.RestartService(), "");
  }

  // The first and the second upload after the restart both succeed.
  for (const char* data : {"first\n", "second\n"}) {
    std::int32_t id = 0;
    const grpc::Status status =
        stack.Create("t-admin", {Stack::ProblemMsg(data, kStatement), Stack::Chunk(data)}, &id);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(stack.OutTxt(), data);
  }
  EXPECT_EQ(litter(stack.dir().path()), std::vector<std::string>{});
  problem::v1::ReadProblemResponse resp;
  ASSERT_TRUE(stack.Read("t-admin", kept, &resp).ok());
  EXPECT_EQ(resp.problem().name(), "kept");
  EXPECT_EQ(stack.Sql("SELECT count(*) FROM problems"), "3");

}

}  // namespace
}  // namespace tester::e2e
