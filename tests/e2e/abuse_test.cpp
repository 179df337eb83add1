// The service against callers that try to wear it down: a flood of health watches under a
// low thread limit, a creation stream that stalls, a connection that says nothing after its
// preface, and more connections than the cap. Each checks that the problem calls of other
// callers are still served. Sizes fit a 2-core machine; bench/abuse.sh has the large ones.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "proto/grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "tests/e2e/stack.h"

namespace tester::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

StackOptions WithSettings(std::map<std::string, std::string> env) {
  StackOptions options(kEveryoneReadsPolicy);
  options.serviceEnv = std::move(env);
  return options;
}

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// The threads of a process, from /proc.
int ThreadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A raw TCP client that sends the HTTP/2 client preface and an empty SETTINGS frame, then
// nothing.
class SilentConnection {
 public:
  explicit SilentConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    static constexpr char kPreface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
    connected_ = ::send(fd_, kPreface, sizeof kPreface - 1, MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(sizeof kPreface - 1);
  }
  ~SilentConnection() { ::close(fd_); }
  SilentConnection(const SilentConnection&) = delete;
  SilentConnection& operator=(const SilentConnection&) = delete;

  bool connected() const { return connected_; }
  // Sends bytes; false once the service has closed the connection.
  bool Send(const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads what the server sends until it closes the connection or timeout passes; true
  // when it closed.
  bool ReadUntilClosed(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 1))) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  // The types of the whole HTTP/2 frames received so far.
  std::vector<int> FrameTypes() const {
    std::vector<int> types;
    for (std::size_t at = 0; at + 9 <= received_.size();) {
      const auto* b = reinterpret_cast<const unsigned char*>(received_.data() + at);
      types.push_back(b[3]);
      at += 9 + ((std::size_t{b[0]} << 16) | (std::size_t{b[1]} << 8) | b[2]);
    }
    return types;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
};

constexpr int kGoaway = 7;

bool Has(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// count pairs of HEADERS (a ReadProblem call) and RST_STREAM (CANCEL) on the streams
// first, first + 2, ...
std::string RapidResets(std::uint32_t first, int count) {
  const auto literal = [](const std::string& v) {
    return std::string(1, static_cast<char>(v.size())) + v;
  };
  std::string block = "\x83\x86";  // :method POST, :scheme http
  block += '\x04' + literal("/problem.v1.ProblemService/ReadProblem");
  block += '\x01' + literal("localhost");
  block += std::string("\x0f\x10", 2) + literal("application/grpc");
  block += '\x00' + literal("te") + literal("trailers");
  const auto frame = [](std::string& out, char type, char flags, std::uint32_t stream,
                        const std::string& payload) {
    const std::size_t len = payload.size();
    out += {static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len),
            type, flags};
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((stream >> shift) & 0xff));
    out += payload;
  };
  std::string out;
  for (int i = 0; i < count; ++i, first += 2) {
    frame(out, 1, 0x4, first, block);
    frame(out, 3, 0, first, std::string("\0\0\0\x08", 4));
  }
  return out;
}

// Completion-queue events of the flood's streams: tag = stream index * 2 + step.
class Flood {
 public:
  ~Flood() {
    for (auto& ctx : contexts_) ctx->TryCancel();
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
    }
  }
  grpc::ClientContext* NewContext() { return contexts_.emplace_back(new grpc::ClientContext).get(); }
  grpc::CompletionQueue& cq() { return cq_; }
  // Waits for n events; the number that succeeded, and runs then(index, step) for each.
  template <typename Then>
  int Await(int n, Then then) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      void* tag = nullptr;
      bool success = false;
      if (cq_.AsyncNext(&tag, &success, std::chrono::system_clock::now() + 20s) !=
          grpc::CompletionQueue::GOT_EVENT) {
        break;
      }
      if (!success) continue;
      ++ok;
      const auto t = reinterpret_cast<std::intptr_t>(tag);
      then(static_cast<int>(t / 4), static_cast<int>(t % 4));
    }
    return ok;
  }
  static void* Tag(int index, int step) { return reinterpret_cast<void*>(std::intptr_t{index} * 4 + step); }

 private:
  grpc::CompletionQueue cq_;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts_;
};

TEST(AbuseTest, WatchAndReflectionFloodsUnderALowThreadLimitHoldNoThreadsAndLeaveCallsServed) {
  Stack stack{WithSettings({{"SERVER_MAX_THREADS", "8"}})};
  ASSERT_EQ(stack.error, "");
  ASSERT_TRUE(stack.Read("t-admin", 1).error_code() == grpc::StatusCode::NOT_FOUND);
  const int threadsBefore = ThreadsOf(stack.service().pid());

  constexpr int kWatches = 300, kReflections = 100;
  auto channel = grpc::CreateChannel(stack.address(), grpc::InsecureChannelCredentials());
  auto health = grpc::health::v1::Health::NewStub(channel);
  auto reflection = grpc::reflection::v1alpha::ServerReflection::NewStub(channel);
  Flood flood;
  std::vector<std::unique_ptr<grpc::ClientAsyncReader<grpc::health::v1::HealthCheckResponse>>>
      watches;
  std::vector<grpc::health::v1::HealthCheckResponse> statuses(kWatches);
  grpc::health::v1::HealthCheckRequest watchRequest;
  for (int i = 0; i < kWatches; ++i) {
    watches.push_back(health->PrepareAsyncWatch(flood.NewContext(), watchRequest, &flood.cq()));
    watches.back()->StartCall(Flood::Tag(i, 0));
  }
  using ReflectionStream =
      grpc::ClientAsyncReaderWriter<grpc::reflection::v1alpha::ServerReflectionRequest,
                                    grpc::reflection::v1alpha::ServerReflectionResponse>;
  std::vector<std::unique_ptr<ReflectionStream>> reflections;
  std::vector<grpc::reflection::v1alpha::ServerReflectionResponse> listed(kReflections);
  grpc::reflection::v1alpha::ServerReflectionRequest listRequest;
  listRequest.set_list_services("");
  for (int i = 0; i < kReflections; ++i) {
    reflections.push_back(reflection->PrepareAsyncServerReflectionInfo(flood.NewContext(), &flood.cq()));
    reflections.back()->StartCall(Flood::Tag(kWatches + i, 0));
  }
  // Every stream starts; each watch reads its first status, each reflection stream writes a
  // request and reads the answer. All of them stay open.
  int answered = 0;
  const int events = 2 * kWatches + 3 * kReflections;
  const int ok = flood.Await(events, [&](int index, int step) {
    if (index < kWatches) {
      if (step == 0) watches[index]->Read(&statuses[index], Flood::Tag(index, 1));
      if (step == 1) ++answered;
      return;
    }
    const int r = index - kWatches;
    if (step == 0) reflections[r]->Write(listRequest, Flood::Tag(index, 1));
    if (step == 1) reflections[r]->Read(&listed[r], Flood::Tag(index, 2));
    if (step == 2) ++answered;
  });
  EXPECT_EQ(ok, events);
  EXPECT_EQ(answered, kWatches + kReflections);
  EXPECT_EQ(statuses[0].status(), grpc::health::v1::HealthCheckResponse::SERVING);
  EXPECT_GE(listed[0].list_services_response().service_size(), 3);

  for (int i = 0; i < 20; ++i) {
    const grpc::Status status = stack.Read("t-admin", 1, nullptr, 5s);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  }
  const int threadsDuring = ThreadsOf(stack.service().pid());
  std::printf("service threads: %d before, %d with %d watches and %d reflection streams open\n",
              threadsBefore, threadsDuring, kWatches, kReflections);
  EXPECT_LT(threadsDuring, threadsBefore + 20);
}

TEST(AbuseTest, AStalledCreationEndsAtTheIdleTimeoutAndOthersGoOn) {
  Stack stack{WithSettings({{"STREAM_IDLE_TIMEOUT", "300ms"}})};
  ASSERT_EQ(stack.error, "");

  grpc::ClientContext ctx;  // no deadline
  ctx.AddMetadata("token", "t-admin");
  problem::v1::CreateProblemResponse resp;
  auto writer = stack.stub().CreateProblem(&ctx, &resp);
  ASSERT_TRUE(writer->Write(Stack::ProblemMsg("stalled", "Print $a+b$.")));
  ASSERT_TRUE(writer->Write(Stack::Chunk("partial")));
  const auto start = Clock::now();
  // Should the service never end it, the test does, rather than hang.
  std::atomic<bool> ended = false;
  std::thread giveUp([&] {
    for (int i = 0; i < 100 && !ended; ++i) std::this_thread::sleep_for(100ms);
    if (!ended) ctx.TryCancel();
  });
  const grpc::Status status = writer->Finish();
  ended = true;
  giveUp.join();
  const auto waited = Clock::now() - start;
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "stream idle: no message received for 300ms");
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(stack.Sql("SELECT count(*) FROM problems"), "0");

  // A creation that pauses less than the timeout between messages is not ended.
  std::int32_t id = 0;
  grpc::ClientContext slowCtx;
  slowCtx.AddMetadata("token", "t-admin");
  auto slow = stack.stub().CreateProblem(&slowCtx, &resp);
  ASSERT_TRUE(slow->Write(Stack::ProblemMsg("slow", "Print $a+b$.")));
  for (const char* chunk : {"a", "b", "c", "d"}) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(slow->Write(Stack::Chunk(chunk)));
  }
  slow->WritesDone();
  const grpc::Status slowStatus = slow->Finish();
  ASSERT_TRUE(slowStatus.ok()) << slowStatus.error_message();
  id = resp.id();
  EXPECT_EQ(stack.OutTxt(), "abcd");
  EXPECT_TRUE(stack.Read("t-admin", id).ok());
}

TEST(AbuseTest, AConnectionThatSaysNothingAfterItsPrefaceIsClosed) {
  Stack stack{WithSettings({{"CONN_IDLE_TIMEOUT", "300ms"}})};
  ASSERT_EQ(stack.error, "");
  SilentConnection silent(PortOf(stack.address()));
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.ReadUntilClosed(10s));
  EXPECT_TRUE(Has(silent.FrameTypes(), kGoaway));
  EXPECT_EQ(stack.Read("t-admin", 1).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(AbuseTest, ConnectionsPastTheCapAreRefusedWhileOthersAreServed) {
  Stack stack{WithSettings({{"MAX_CONNECTIONS", "4"}})};
  ASSERT_EQ(stack.error, "");
  ASSERT_EQ(stack.Read("t-admin", 1).error_code(), grpc::StatusCode::NOT_FOUND);  // 1 open
  const int port = PortOf(stack.address());
  std::vector<std::unique_ptr<SilentConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<SilentConnection>(port));
  for (auto& c : held) EXPECT_FALSE(c->ReadUntilClosed(200ms));  // accepted and kept

  for (int i = 0; i < 3; ++i) {
    SilentConnection refused(port);
    EXPECT_TRUE(refused.ReadUntilClosed(5s));
    EXPECT_TRUE(Has(refused.FrameTypes(), kGoaway));
    EXPECT_NE(refused.received().find("too many connections"), std::string::npos);
  }
  EXPECT_EQ(stack.Read("t-admin", 1).error_code(), grpc::StatusCode::NOT_FOUND);

  // Once connections close, new ones are served again.
  held.clear();
  std::this_thread::sleep_for(300ms);
  auto channel = grpc::CreateChannel(stack.address(), grpc::InsecureChannelCredentials());
  auto stub = problem::v1::ProblemService::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  problem::v1::ReadProblemRequest req;
  req.set_id(1);
  problem::v1::ReadProblemResponse resp;
  EXPECT_EQ(stub->ReadProblem(&ctx, req, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
}

TEST(AbuseTest, ARapidResetFloodEndsItsConnectionWhileOthersAreServed) {
  Stack stack{WithSettings({{"RESET_BUDGET", "100"}})};
  ASSERT_EQ(stack.error, "");
  SilentConnection flood(PortOf(stack.address()));
  ASSERT_TRUE(flood.connected());
  // 500 pairs every 50 ms, for at most 10 s, until the service shuts the connection.
  const auto start = Clock::now();
  bool shut = false;
  for (std::uint32_t batch = 0; !shut && Clock::now() - start < 10s; ++batch) {
    shut = !flood.Send(RapidResets(1 + 1000 * batch, 500)) || flood.ReadUntilClosed(50ms);
  }
  EXPECT_TRUE(shut) << "the flood went on for 10 s";
  const auto shutAt = Clock::now();
  // The calls the flood queued drain within moments, and others are served again.
  grpc::Status status;
  while (Clock::now() - shutAt < 10s) {
    status = stack.Read("t-admin", 1);
    if (status.error_code() == grpc::StatusCode::NOT_FOUND) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND) << status.error_message();
  std::printf("flood shut after %lld ms; reads served again %lld ms later\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(shutAt - start).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         Clock::now() - shutAt)
                                         .count()));
}

}  // namespace
}  // namespace tester::e2e
