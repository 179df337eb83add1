// Runs the built pandoc-http-server with Debian's pandoc and talks to it over HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/lib/pandoc/pandoc.h"

// Handed on to the server, so that it looks up pandoc in the same PATH as the test.
extern char** environ;

namespace {

// The server as a child process on a free port, stopped with SIGTERM at the end.
class ServerProcess {
 public:
  // Starts the server on port 0, so the kernel picks a free port, and learns that port from the
  // line the server prints. If any step fails, port_ stays 0 and the tests fail on their first
  // request.
  explicit ServerProcess(std::vector<std::string> extraArgs) {
    const char* buildDir = std::getenv("TESTER_BUILD_DIR");
    std::vector<std::string> args = {
        std::string(buildDir != nullptr ? buildDir : ".") + "/pandoc-http-server", "--listen",
        "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // These pointers lead into the strings of args, so args must not change or go away before
    // posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output goes to the pipe; standard error is inherited, so the server's
    // complaints appear in the test's own output.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With this copy of the write end open, a server that exits before printing would never give
    // end of file, and the loop below would sit out its whole poll timeout.
    close(fds[1]);
    if (rc != 0) {
      // A failed posix_spawn leaves pid_ unspecified; -1 tells the destructor that there is
      // nothing to stop.
      pid_ = -1;
      close(fds[0]);
      return;
    }
    // "pandoc-http-server: listening on 127.0.0.1:PORT\n"
    std::string line;
    pollfd p{fds[0], POLLIN, 0};
    char c = 0;
    // Reads byte by byte up to the newline. The 10 s limit applies to each byte, and end of file
    // ends the loop too, leaving a partial or empty line.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 &&
           read(fds[0], &c, 1) == 1) {
      line += c;
    }
    close(fds[0]);
    line_ = line;
    if (auto colon = line.rfind(':'); colon != std::string::npos) {
      port_ = std::atoi(line.c_str() + colon + 1);
    }
  }
  // SIGTERM ends the server's sigwait, which stops the listener and lets main return 0. Every test
  // that starts a server thereby also checks that it shuts down in order.
  ~ServerProcess() {
    // Needed before kill: a pid of -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  const std::string& line() const { return line_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The 30 s wait exceeds the 20 s conversion limit of the shared server, so an overlong
  // conversion shows up as its 503 and not as a client error.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30);
    return c;
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string line_;
};

// 1 MiB, well under the server's default of 16 MiB, so the case above the limit needs only a small
// body.
constexpr std::size_t kMaxBody = 1 << 20;

// The tests of this fixture share one server, started before the first and stopped after the last,
// so none may leave it in a changed state.
class PandocHttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess({"--max-body", std::to_string(kMaxBody), "--timeout", "20"});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};
ServerProcess* PandocHttpServerTest::server_ = nullptr;

TEST_F(PandocHttpServerTest, AnnouncesItsAddress) {
  // The port was parsed from this same line, so what is checked is the wording around it; the
  // empty line of a failed start does not match.
  EXPECT_EQ(server_->line(),
            "pandoc-http-server: listening on 127.0.0.1:" + std::to_string(server_->port()) + "\n");
}

TEST_F(PandocHttpServerTest, Answers) {
  const std::string json = "application/json";
  std::string bigText;
  // Comes to about 189 kB, more than the usual 64 KiB of a Linux pipe, so RunChild has to write
  // input and read output in turns. The case looks for the last word, word19999, to see that the
  // end arrived.
  for (int i = 0; i < 20000; ++i) bigText += "word" + std::to_string(i) + " ";
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    int wantStatus;
    std::string wantInBody;
  };
  // The raw strings keep JSON's own escapes: \\textbf in a body reaches pandoc as \textbf. A
  // well-formed but unknown format gets as far as pandoc and gives 500, while names that
  // validFormat refuses give 400 before any process starts. An empty wantInBody matches any
  // answer.
  const Case cases[] = {
      {"latex with math", json,
       R"({"text":"Sum $a_1+\\dots+a_n$ of \\textbf{all}.","from":"latex","to":"html5"})", 200,
       R"(class="math inline")"},
      {"defaults: markdown to html", json, R"({"text":"*hi*"})", 200, "<p><em>hi</em></p>"},
      {"charset parameter", "application/json; charset=utf-8", R"({"text":"x","to":"html5"})", 200,
       "<p>x</p>"},
      {"text larger than a pipe", json, R"({"text":")" + bigText + R"("})", 200, "word19999"},
      {"unclosed environment", json,
       R"({"text":"\\begin{itemize} \\item a","from":"latex","to":"html5"})", 500, "unexpected"},
      {"unknown format", json, R"({"text":"x","from":"nosuch"})", 500,
       "Unknown input format nosuch"},
      {"format that looks like an option", json, R"({"text":"x","to":"--output=/tmp/x"})", 400,
       "invalid format name"},
      {"format naming a Lua writer", json, R"({"text":"x","to":"writer.lua"})", 400,
       "invalid format name"},
      {"format with a path", json, R"({"text":"x","from":"../latex"})", 400, "invalid format name"},
      {"empty format", json, R"({"text":"x","from":""})", 400, "invalid format name"},
      {"malformed JSON", json, R"({"text":)", 400, "not a JSON object"},
      {"not an object", json, R"(["x"])", 400, "not a JSON object"},
      {"missing text", json, R"({"from":"latex"})", 400, R"(missing "text")"},
      {"text not a string", json, R"({"text":5})", 400, R"("text" must be a string)"},
      {"format not a string", json, R"({"text":"x","to":1})", 400, R"("to" must be a string)"},
      {"plain text body", "text/plain", R"({"text":"x"})", 415, "JSON"},
      {"body above the limit", json, std::string(kMaxBody + 1, ' '), 413, ""},
  };
  httplib::Client client = server_->client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Post("/", c.body, c.contentType.c_str());
    // Without a response there is nothing to look at, so the test ends here; a wrong status or
    // body only marks its case and the rest still run.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.wantStatus);
    EXPECT_NE(res->body.find(c.wantInBody), std::string::npos) << res->body.substr(0, 500);
  }
}

TEST_F(PandocHttpServerTest, ServesConcurrently) {
  // The server has at least 8 conversion slots by default, so all these threads can convert at the
  // same time.
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread touches only its own element, so
  // no lock is needed.
  std::vector<std::string> bodies(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      httplib::Client client = server_->client();
      for (int i = 0; i < 3; ++i) {
        // Unique to each request, for example w3x1, so an answer delivered to the wrong request
        // fails the comparison. Three right answers add up to "okokok".
        std::string word = "w" + std::to_string(t) + "x" + std::to_string(i);
        auto res = client.Post("/", R"({"text":")" + word + R"("})", "application/json");
        if (res && res->status == 200 && res->body == "<p>" + word + "</p>\n") bodies[t] += "ok";
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bodies[t], "okokok") << "thread " << t;
}

TEST_F(PandocHttpServerTest, ServesThePandocClient) {
  tester::pandoc::PandocClient client(server_->url());

  auto ok = client.ConvertLatexToHtml5(tester::Context(), R"(Print $a+b$.)");
  EXPECT_FALSE(ok.err) << ok.err.Text();
  EXPECT_NE(ok.value.find(R"(class="math inline")"), std::string::npos) << ok.value;

  // The environment is never closed, so pandoc fails and the server answers 500; the client has to
  // return an empty value and put that status in its error.
  auto broken = client.ConvertLatexToHtml5(tester::Context(), R"(\begin{itemize} \item a)");
  EXPECT_EQ(broken.value, "");
  EXPECT_TRUE(broken.err.Text().starts_with("pandoc server answered 500 Internal Server Error: "))
      << broken.err.Text();
}

// A TCP connection to the server that sends a request's start and then a byte now and then.
class SlowClient {
 public:
  explicit SlowClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // No blank line follows, so the headers never end and the server's thread for this connection
    // goes on waiting for more.
    Send("POST / HTTP/1.1\r\nHost: x\r\n");
  }
  ~SlowClient() { close(fd_); }
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL turns writing to a connection the server has closed into a false result;
    // otherwise SIGPIPE would end the test program.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Whether the server answered or closed the connection within the time.
  bool AnsweredWithin(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // A closed connection polls as ready just like one with data, and nothing is read here, so the
    // two are not told apart. An answer that arrived earlier counts at once.
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

constexpr char kNormal[] = R"({"text":"Print $a+b$.","from":"latex","to":"html5"})";

TEST(PandocHttpServerLimitsTest, SlowClientsHoldBackNoConversion) {
  // Two conversion slots; 40 clients dripping their headers used to take every thread.
  ServerProcess server({"--threads", "2", "--read-timeout", "1"});
  // Held by pointer because a SlowClient can be neither copied nor moved, which a growing vector
  // would require.
  std::vector<std::unique_ptr<SlowClient>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<SlowClient>(server.port()));
    ASSERT_TRUE(slow.back()->connected());
    // Spaced, so as not to overflow the listen queue (cpp-httplib's backlog is 5).
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::atomic<bool> stop = false;
  std::thread drip([&] {
    while (!stop) {
      // One byte every 200 ms stays well within the 1 s read timeout, so the server does not see
      // these clients as silent. The result is ignored, as the server may have closed a
      // connection.
      for (auto& c : slow) (void)c->Send("X");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  // Gives the server time to take up the slow connections before the first conversion is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    auto res = server.client().Post("/", kNormal, "application/json");
    const auto took = since(start);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    std::printf("conversion with 40 slow clients: %lld ms\n",
                static_cast<long long>(took.count()));
    // A conversion takes tens of milliseconds; a stall lasts seconds.
    EXPECT_LT(took, std::chrono::seconds(3));
  }
  stop = true;
  // The dripping has to be over before the check below, since each further byte would start the
  // server's read timeout anew.
  drip.join();
  // Silent from now on, each is refused after the read timeout.
  for (auto& c : slow) EXPECT_TRUE(c->AnsweredWithin(std::chrono::seconds(4)));
}

TEST(PandocHttpServerLimitsTest, MemoryHungryConversionIsStoppedWhileOthersGoOn) {
  // The limit holds for each conversion's process, not for the server as a whole, so the small
  // conversion sent alongside must still succeed.
  ServerProcess server({"--memory-limit", std::to_string(128 << 20)});
  // About 200 MB resident in pandoc.
  const std::string braces =
      R"({"text":")" + std::string(50000, '{') + "x" + std::string(50000, '}') +
      R"(","from":"latex","to":"html5"})";
  std::thread hungry([&] {
    auto res = server.client().Post("/", braces, "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 500);
    // 134217728 is 128 << 20. The text is the same whether the resident memory was seen above the
    // limit or pandoc reported a failed allocation, and answer() adds the newline because the
    // status is not 200.
    EXPECT_EQ(res->body, "the conversion used more than 134217728 bytes of memory and was stopped\n");
  });
  auto res = server.client().Post("/", kNormal, "application/json");
  // Joined before the ASSERT below, which returns from the test on failure: destroying a thread
  // that is still joinable terminates the program.
  hungry.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // The service's client sees a failed conversion, and the server goes on.
  tester::pandoc::PandocClient client(server.url());
  auto failed = client.ConvertLatexToHtml5(
      tester::Context(), std::string(50000, '{') + "x" + std::string(50000, '}'));
  EXPECT_TRUE(failed.err.Text().starts_with("pandoc server answered 500 Internal Server Error: "))
      << failed.err.Text();
  // Shows that stopping two conversions left the server able to run another.
  auto ok = client.ConvertLatexToHtml5(tester::Context(), "Print $a+b$.");
  EXPECT_FALSE(ok.err) << ok.err.Text();
}

TEST(PandocHttpServerLimitsTest, SlowConversionIsStopped) {
  // One millisecond, counted from before pandoc is started, is too short for it to load and
  // convert even this one letter, so RunChild kills it and the answer is 503.
  ServerProcess server({"--timeout", "0.001"});
  auto res = server.client().Post("/", R"({"text":"x"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
}

}  // namespace
