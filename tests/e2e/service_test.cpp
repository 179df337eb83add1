// The whole service end to end: the real binary in a temporary working directory, the real
// PostgreSQL, the local Pandoc conversion server over the real pandoc, and the local
// session server, through a real gRPC client.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "proto/problem/v1/problem.grpc.pb.h"
#include "tests/e2e/stack.h"
#include "tests/protos/std_services.h"

namespace tester::e2e {
namespace {

using namespace std::chrono_literals;
using problem::v1::CreateProblemRequest;

// Moderators and admins may do anything; the anonymous caller and users 99 and 0 on first
// contact may read, but only with exactly the documents the service is expected to send.
constexpr char kPolicy[] = R"(package problem.rbac
import rego.v1
default allow := false
allow if input.user.role >= 2
allow if input == {"user": {"user_id": null, "role": 0, "updated_at": null}, "action": "read"}
allow if input == {"user": {"user_id": 99, "role": 1, "updated_at": null}, "action": "read"}
allow if input == {"user": {"user_id": 0, "role": 1, "updated_at": null}, "action": "read"}
)";

constexpr char kStatement[] =
    "\\section*{Sum}\nGiven $a$ and $b$, print $a+b$ where $0 \\le a, b \\le 10^9$.\n";

// Gives each test a Stack of its own under kPolicy, so that database, directory and processes are
// not shared between tests and counts in SQL start from a known state. The helpers only forward to
// the stack, with kStatement as the default statement.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<Stack>(StackOptions(kPolicy));
    // A fatal failure in SetUp makes gtest skip the test body, so no test calls through a stack
    // that is only half up.
    ASSERT_EQ(stack_->error, "");
  }
  // Destroyed here rather than with the fixture, so the check of the service's exit status in
  // ~Stack runs as part of the test's tear-down.
  void TearDown() override { stack_.reset(); }

  grpc::Status Read(const std::string& token, std::int32_t id,
                    problem::v1::ReadProblemResponse* resp = nullptr) {
    return stack_->Read(token, id, resp);
  }
  grpc::Status Delete(const std::string& token, std::int32_t id) {
    return stack_->Delete(token, id);
  }
  grpc::Status Create(const std::string& token, const std::vector<CreateProblemRequest>& msgs,
                      std::int32_t* id = nullptr) {
    return stack_->Create(token, msgs, id);
  }
  static CreateProblemRequest ProblemMsg(const std::string& name,
                                         const std::string& statement = kStatement) {
    return Stack::ProblemMsg(name, statement);
  }
  static CreateProblemRequest Chunk(const std::string& bytes) { return Stack::Chunk(bytes); }
  std::string OutTxt() const { return stack_->OutTxt(); }
  std::string Sql(const std::string& query) const { return stack_->Sql(query); }

  std::unique_ptr<Stack> stack_;
};

// Shows the caller's identity through the policy's answer. The unknown token gets the same results
// as no token, and kPolicy lets a caller with a null user_id only read. User 3 is stored with role
// 1, which is below 2 and matches none of the three exact documents, so even its read is denied.
// The moderator passes by role, and deleting the absent problem 1000 is OK.
TEST_F(ServiceTest, CallersAreWhoTheirSessionsSay) {
  struct Case {
    const char* name;
    std::string token;
    grpc::StatusCode read, del;
  };
  // A read that the policy allows reaches storage and finds no problem 1000.
  const Case cases[] = {
      {"no token: the anonymous spectator", "", grpc::StatusCode::NOT_FOUND,
       grpc::StatusCode::PERMISSION_DENIED},
      {"a token the session service does not know", "t-bogus", grpc::StatusCode::NOT_FOUND,
       grpc::StatusCode::PERMISSION_DENIED},
      {"a stored participant", "t-part", grpc::StatusCode::PERMISSION_DENIED,
       grpc::StatusCode::PERMISSION_DENIED},
      {"a stored moderator", "t-mod", grpc::StatusCode::NOT_FOUND, grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(c.token, 1000).error_code(), c.read);
    EXPECT_EQ(Delete(c.token, 1000).error_code(), c.del);
  }
  const grpc::Status denied = Delete("", 1000);
  EXPECT_EQ(denied.error_message(), "permission error: permission denied");
}

// The TCP sockets that process pid has open: their inodes.
std::set<std::string> Sockets(pid_t pid) {
  std::set<std::string> sockets;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
  }
  return sockets;
}

// The kernel's table of TCP sockets: state ("01" established, "0A" listening), the local and
// remote ports (hexadecimal) and the inode.
struct TcpSocket {
  std::string state, localPort, remotePort, inode;
};
std::vector<TcpSocket> TcpSockets() {
  std::vector<TcpSocket> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      out.push_back({state, local.substr(local.rfind(':') + 1), remote.substr(remote.rfind(':') + 1),
                     inode});
    }
  }
  return out;
}

// The established connections of process from to a port that process to listens on.
int Connections(pid_t from, pid_t to) {
  const std::set<std::string> fromSockets = Sockets(from), toSockets = Sockets(to);
  const std::vector<TcpSocket> table = TcpSockets();
  std::set<std::string> listening;
  for (const TcpSocket& t : table) {
    if (t.state == "0A" && toSockets.count(t.inode) > 0) listening.insert(t.localPort);
  }
  int established = 0;
  for (const TcpSocket& t : table) {
    if (t.state == "01" && fromSockets.count(t.inode) > 0 && listening.count(t.remotePort) > 0) {
      ++established;
    }
  }
  return established;
}

// Lookups are spread over AUTH_CONNECTIONS connections to the session service, and each
// connection names the caller as well as one alone.
TEST(SessionConnectionsTest, LookupsAreSpreadOverTheConfiguredConnections) {
  for (const int connections : {1, 3}) {
    SCOPED_TRACE(connections);
    StackOptions options(kEveryoneReadsPolicy);
    options.serviceEnv["AUTH_CONNECTIONS"] = std::to_string(connections);
    Stack stack(options);
    ASSERT_EQ(stack.error, "");
    std::int32_t id = 0;
    ASSERT_TRUE(stack.Create("t-admin", {Stack::ProblemMsg("p", kStatement)}, &id).ok());
    for (int i = 0; i < 4 * connections; ++i) {
      // Whichever connection a call's lookup took, it found the caller: a participant, who
      // reads and may not delete.
      ASSERT_TRUE(stack.Read("t-part", id).ok());
      ASSERT_EQ(stack.Delete("t-part", id).error_code(), grpc::StatusCode::PERMISSION_DENIED);
    }
    EXPECT_EQ(Connections(stack.service().pid(), stack.session().pid()), connections);
    ASSERT_TRUE(stack.Delete("t-mod", id).ok());
  }
}

TEST_F(ServiceTest, FirstContactRegistersAParticipantWithinTheCall) {
  // Without a row beforehand, the one found below must come from the call itself.
  EXPECT_EQ(Sql("SELECT count(*) FROM users WHERE user_id = 99"), "0");
  // The policy allows user 99 only as a participant without an update time.
  EXPECT_EQ(Read("t-new", 1000).error_code(), grpc::StatusCode::NOT_FOUND);
  // NOT_FOUND above means the policy let the read through, so it saw role 1 and a null updated_at;
  // the row must now hold that same role.
  EXPECT_EQ(Sql("SELECT role FROM users WHERE user_id = 99"), "1");
  // A session without user_id is user 0, registered the same way.
  EXPECT_EQ(Read("t-zero", 1000).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Sql("SELECT role FROM users WHERE user_id = 0"), "1");
}

TEST_F(ServiceTest, CreateReadDeleteRoundTrip) {
  std::int32_t id = 0;
  const grpc::Status created =
      Create("t-admin", {ProblemMsg("sum"), Chunk("ab"), Chunk(""), Chunk("cd")}, &id);
  ASSERT_TRUE(created.ok()) << created.error_message();
  EXPECT_GT(id, 0);
  // The empty chunk in the middle neither ends the upload nor adds bytes: "ab", "" and "cd" give
  // "abcd".
  EXPECT_EQ(OutTxt(), "abcd");

  problem::v1::ReadProblemResponse resp;
  // Read by the moderator, not by the admin who created it.
  ASSERT_TRUE(Read("t-mod", id, &resp).ok());
  const auto& p = resp.problem();
  EXPECT_EQ(p.id(), id);
  EXPECT_EQ(p.name(), "sum");
  EXPECT_EQ(p.description(), kStatement);  // stored as LaTeX, not as the converted HTML
  // This limit and the next are the fixed values that Stack::ProblemMsg sets.
  EXPECT_EQ(p.time_limit(), 2000);
  EXPECT_EQ(p.memory_limit(), 256);
  EXPECT_TRUE(p.has_created_at());
  EXPECT_TRUE(p.has_updated_at());
  EXPECT_EQ(Sql("SELECT count(*) FROM testgroups"), "0");

  ASSERT_TRUE(Delete("t-admin", id).ok());
  const grpc::Status gone = Read("t-mod", id);
  EXPECT_EQ(gone.error_code(), grpc::StatusCode::NOT_FOUND);
  // rfind with position 0 can match only at the start, so this is a prefix check; the rest of the
  // message is left open.
  EXPECT_EQ(gone.error_message().rfind("not found error: ", 0), 0U) << gone.error_message();
  // Deleting what is not there succeeds.
  EXPECT_TRUE(Delete("t-admin", id).ok());
}

TEST_F(ServiceTest, CreationFailures) {
  // A marker: as long as out.txt reads "old", the failed calls have not replaced it.
  stack_->dir().Write("out.txt", "old");
  grpc::Status status = Create("t-part", {ProblemMsg("p"), Chunk("ab")});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(OutTxt(), "old");

  // The client closes the stream without sending a message.
  status = Create("t-admin", {});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "bad input error: can't receive problem");
  // The first message must carry the problem. A chunk in its place is refused, and its "ab" must
  // not reach out.txt.
  status = Create("t-admin", {Chunk("ab")});
  EXPECT_EQ(status.error_message(), "bad input error: empty problem");
  EXPECT_EQ(OutTxt(), "old");

  // A statement pandoc cannot convert stores nothing, though the test data were copied.
  status = Create("t-admin", {ProblemMsg("broken", "\\begin{itemize}\n\\item a\n"), Chunk("xy")});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_NE(status.error_message().find("500"), std::string::npos) << status.error_message();
  // The file and the database do not change together: the new test data stay although no problem
  // row was stored.
  EXPECT_EQ(OutTxt(), "xy");
  // The database began without problems, so this covers all the failed calls above, not just the
  // last.
  EXPECT_EQ(Sql("SELECT count(*) FROM problems"), "0");
}

// Four clients upload at once, each sending 64 chunks of 16384 bytes of its own letter, 1048576
// bytes in all. Whichever upload ends up in out.txt, the file must hold that one alone.
TEST_F(ServiceTest, OverlappingCreationsKeepTheirOwnData) {
  std::vector<std::thread> callers;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::int32_t> ids(4);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([this, i, &ids] {
      std::vector<CreateProblemRequest> msgs{ProblemMsg("p" + std::to_string(i))};
      for (int k = 0; k < 64; ++k)
        msgs.push_back(Chunk(std::string(16384, static_cast<char>('a' + i))));
      EXPECT_TRUE(Create("t-admin", msgs, &ids[i]).ok());
    });
  }
  // Both ids, which the threads hold by reference, and out.txt are settled only after every join.
  for (auto& t : callers) t.join();
  const std::string out = OutTxt();
  // Asserted first: it catches a cut or doubled file and makes sure that out[0] below exists.
  ASSERT_EQ(out.size(), 64U * 16384U);
  // Compares with the first letter repeated over the whole length, so a single byte from another
  // caller fails it.
  EXPECT_EQ(out, std::string(out.size(), out[0]));
  EXPECT_EQ(Sql("SELECT count(DISTINCT id) FROM problems"), "4");
}

TEST_F(ServiceTest, HealthIsServing) {
  // The health service is asked over a separate channel, because the stack's stub speaks only
  // ProblemService.
  auto channel = grpc::CreateChannel(stack_->address(), grpc::InsecureChannelCredentials());
  for (const std::string service : {"", "problem.v1.ProblemService"}) {
    SCOPED_TRACE(service);
    grpc::health::v1::HealthCheckResponse resp;
    ASSERT_TRUE(testsupport::HealthCheck(channel, service, &resp).ok());
    EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);
  }
}

// problemctl as a person runs it, against the real service.
TEST_F(ServiceTest, ProblemctlCreatesReadsAndDeletes) {
  // The lines run from "0 0" to "4999 9998", 48335 bytes together, more than eleven times the 4096
  // passed as --chunk-size below.
  std::string tests;
  for (int i = 0; i < 5000; ++i) tests += std::to_string(i) + " " + std::to_string(2 * i) + "\n";
  stack_->dir().Write("statement.tex", kStatement);
  stack_->dir().Write("tests.txt", tests);

  // Runs problemctl in the working directory; gives its status and what it printed.
  auto ctl = [this](const std::vector<std::string>& args, std::string* out) {
    // sh takes the word after the script as $0 and the rest as $@, so the quoted exec passes the
    // arguments on unsplit. The redirection is needed because ServiceProcess sends standard output
    // to /dev/null; exec puts problemctl in the shell's place, so Wait sees its own status.
    std::vector<std::string> full{"-c", "exec \"$0\" \"$@\" >ctl.out", BuildBinary("problemctl"),
                                  "--address", stack_->address()};
    full.insert(full.end(), args.begin(), args.end());
    ServiceProcess process(stack_->dir().path(), Env{{"PROBLEMCTL_TOKEN", "t-admin"}}, "/bin/sh",
                           full);
    const std::optional<int> status = process.Wait(30s);
    std::ifstream in(stack_->dir().path() + "/ctl.out");
    std::stringstream ss;
    ss << in.rdbuf();
    *out = ss.str() + process.Stderr();
    // -1 stands for a timeout or death by a signal and cannot be mistaken for an exit status,
    // which is 0 to 255.
    return status.value_or(-1);
  };

  std::string out;
  ASSERT_EQ(ctl({"create", "--name", "pairs", "--statement", "statement.tex", "--time-limit",
                 "1000", "--memory-limit", "64", "--tests", "tests.txt", "--chunk-size", "4096"},
                &out),
            0)
      << out;
  EXPECT_EQ(OutTxt(), tests);
  // The only problem created in this stack, so the highest id is the one problemctl must have
  // printed.
  const std::string id = Sql("SELECT max(id) FROM problems");
  EXPECT_NE(out.find("created problem " + id), std::string::npos) << out;

  ASSERT_EQ(ctl({"read", id, "--json"}, &out), 0) << out;
  EXPECT_NE(out.find("\"name\": \"pairs\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"memory_limit\": 64"), std::string::npos) << out;

  ASSERT_EQ(ctl({"delete", id}, &out), 0) << out;
  // The problem is gone, so the read must fail with status 1; its message is looked for in out,
  // which joins standard output and standard error.
  EXPECT_EQ(ctl({"read", id}, &out), 1);
  EXPECT_NE(out.find("problemctl: NotFound: not found error: "), std::string::npos) << out;
}

}  // namespace
}  // namespace tester::e2e
