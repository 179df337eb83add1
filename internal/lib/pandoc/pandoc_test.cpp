#include "internal/lib/pandoc/pandoc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tester::pandoc {
namespace {

using namespace std::chrono_literals;

// An HTTP double of the conversion server on a free loopback port. It records what it
// receives and answers with `status` and `body`, or with the request body when `echo`.
class FakeServer {
 public:
  // The port is bound before the thread starts, so port_ is already known when url() is first
  // used. The wait for is_running() keeps a test from calling, or the destructor from stopping, a
  // server that has not begun to listen.
  FakeServer() {
    server_.set_tcp_nodelay(true);
    // httplib closes a kept-alive connection after this many requests. A low limit would force
    // reconnects and add ports to remotePorts_, which would spoil the connection count in
    // ConcurrentCallsShareConnections.
    server_.set_keep_alive_max_count(100000);
    // The pattern takes a POST to whatever path, so a wrong target shows up in last() instead of
    // as a 404. Handlers run on the server's own threads, hence the lock.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      last_ = req;
      remotePorts_.insert(req.remote_port);
      res.status = status;
      res.set_content(echo ? req.body : body, "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind() return, which lets join() finish. Destroying the thread while
  // it is still joinable would terminate the program.
  ~FakeServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port_) + target;
  }
  httplib::Request last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  // One client port stands for one TCP connection, so the size of the set counts the connections
  // that carried at least one request.
  std::size_t connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return remotePorts_.size();
  }

  // Set before requests are made.
  int status = 200;
  std::string body;
  bool echo = false;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  httplib::Request last_;
  std::set<int> remotePorts_;
};

// A loopback port that accepts connections (the kernel completes them) but never reads or
// answers.
class SilentPort {
 public:
  // The port in addr is left at zero, which asks the kernel for a free one; getsockname then
  // writes the chosen port back into addr. No accept() follows: the listen backlog alone completes
  // the client's connect.
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    auto* sa = reinterpret_cast<sockaddr*>(&addr);
    EXPECT_EQ(bind(fd_, sa, len), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    EXPECT_EQ(getsockname(fd_, sa, &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PandocClientTest, PostsJsonToTheAddressAsGiven) {
  // 2 MiB is large enough for libcurl to want "Expect: 100-continue" by default, which the
  // has_header check below rules out. The echoed JSON still fits the default answer limit of 4
  // MiB.
  const std::string big(2 << 20, 'x');
  struct Case {
    const char* name;
    std::string text;
    std::string wantBody;
  };
  // The expected bodies pin the member order text, from, to, and show that a quote, a backslash
  // and a newline are escaped while é stays as raw UTF-8.
  const Case cases[] = {
      {"statement", R"(Sum $a+b$.)", R"({"text":"Sum $a+b$.","from":"latex","to":"html5"})"},
      {"empty text", "", R"({"text":"","from":"latex","to":"html5"})"},
      {"escapes and UTF-8", "\"\\\n\u00e9",
       "{\"text\":\"\\\"\\\\\\n\u00e9\",\"from\":\"latex\",\"to\":\"html5\"}"},
      {"large body", big, R"({"text":")" + big + R"(","from":"latex","to":"html5"})"},
  };
  FakeServer server;
  server.echo = true;
  PandocClient client(server.url("/convert?v=1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, err] = client.ConvertLatexToHtml5(Context(), c.text);
    ASSERT_FALSE(err) << err.Text();
    httplib::Request got = server.last();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/convert?v=1");
    EXPECT_EQ(got.get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(got.has_header("Expect"));
    EXPECT_TRUE(got.body == c.wantBody);  // not EXPECT_EQ: the large case would print MiBs
    EXPECT_TRUE(text == c.wantBody);
  }
}

TEST(PandocClientTest, AnswerByStatus) {
  const std::string longBody(1000, 'e');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantText;
    std::string wantErr;  // empty: no error
  };
  // A 200 body keeps its surrounding white space, whereas an error excerpt loses its trailing
  // newline. The 1000-byte body is cut to 300 bytes and gets "..." because more text follows.
  const Case cases[] = {
      {"200 with a body, unchanged", 200, " <p>x</p>\n", " <p>x</p>\n", ""},
      {"200 with an empty body", 200, "", "", ""},
      {"400", 400, "missing \"text\"\n", "",
       "pandoc server answered 400 Bad Request: missing \"text\""},
      {"500", 500, "Error at line 1: unexpected end of input\n", "",
       "pandoc server answered 500 Internal Server Error: Error at line 1: unexpected end of "
       "input"},
      {"500 with a long body", 500, longBody, "",
       "pandoc server answered 500 Internal Server Error: " + longBody.substr(0, 300) + "..."},
      {"503 without a body", 503, "", "", "pandoc server answered 503 Service Unavailable"},
  };
  FakeServer server;
  PandocClient client(server.url("/"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing the server between calls works because the previous conversion has already
    // returned, so no request is in progress.
    server.status = c.status;
    server.body = c.body;
    auto [text, err] = client.ConvertLatexToHtml5(Context(), "x");
    EXPECT_EQ(err.Text(), c.wantErr);
    EXPECT_EQ(text, c.wantText);
  }
}

TEST(PandocClientTest, SilentServerIsAbandonedOnDeadlineOrCancel) {
  SilentPort silent;
  PandocClient client(silent.url());
  struct Case {
    const char* name;
    bool cancel;  // otherwise a deadline
    errors::Err want;
  };
  // Both cases use the same client, so the second one also shows that an abandoned exchange leaves
  // the client usable.
  for (const Case& c :
       {Case{"deadline", false, ErrContextDeadlineExceeded}, Case{"cancel", true, ErrCanceled}}) {
    SCOPED_TRACE(c.name);
    Context ctx;
    std::thread canceller;
    if (c.cancel) {
      auto [child, cancel] = Context().WithCancel();
      ctx = child;
      // The init-capture gives the thread its own copy of cancel; the binding itself ends with
      // this block while the thread is still sleeping.
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
      });
    } else {
      ctx = Context().WithDeadline(Context::Clock::now() + 100ms);
    }
    auto start = std::chrono::steady_clock::now();
    auto [text, err] = client.ConvertLatexToHtml5(ctx, "x");
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined ahead of the checks, since a joinable std::thread must not reach its destructor.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
    EXPECT_EQ(text, "");
    EXPECT_LT(elapsed, 1s);  // sanity bound only
  }
  // A call that is already done sends nothing.
  auto [done, cancel] = Context().WithCancel();
  cancel();
  EXPECT_TRUE(errors::Is(client.ConvertLatexToHtml5(done, "x").err, ErrCanceled));
}

TEST(PandocClientTest, UnusableAddressFailsEveryConversion) {
  // The last address is a well-formed URL, so it passes construction and fails only when
  // connecting to port 1. The others are refused by the address check.
  const char* addresses[] = {"pandoc:3030",      "127.0.0.1:3030", "not a url",          "",
                             "ftp://127.0.0.1/", "http://",        "http://127.0.0.1:1/"};
  for (const char* address : addresses) {
    SCOPED_TRACE(address);
    auto client = NewPandocClient(address);
    // The second round shows that the setup error is kept and given again, not used up by the
    // first call.
    for (int i = 0; i < 2; ++i) {
      auto [text, err] = client->ConvertLatexToHtml5(Context(), "x");
      EXPECT_TRUE(err);
      EXPECT_EQ(text, "");
    }
  }
}

TEST(PandocClientTest, AnAnswerLargerThanTheCapFailsAndTheClientGoesOn) {
  FakeServer server;
  constexpr std::size_t kCap = 64 << 10;
  PandocClient client(server.url("/"), kCap);
  struct Case {
    const char* name;
    std::size_t bytes;
    bool ok;
  };
  for (const Case& c : {Case{"at the cap", kCap, true}, Case{"one byte more", kCap + 1, false},
                        Case{"far more", 32 << 20, false}, Case{"small again", 10, true}}) {
    SCOPED_TRACE(c.name);
    server.body = std::string(c.bytes, 'h');
    auto [text, err] = client.ConvertLatexToHtml5(Context(), "x");
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(text.size(), c.bytes);
    } else {
      EXPECT_EQ(err.Text(),
                "pandoc server's answer is larger than the 65536 bytes that the "
                "service keeps (PANDOC_MAX_ANSWER)");
      EXPECT_EQ(text, "");
    }
  }
}

TEST(PandocClientTest, MaxAnswerSettings) {
  struct Case {
    const char* text;
    std::size_t bytes;  // 0: refused
  };
  const Case cases[] = {{"", 0},
                        {"4MiB", kDefaultMaxAnswerBytes},
                        {"1", 1},
                        {"4194304", 4194304},
                        {"512KiB", 512 << 10},
                        {"8MiB", 8 << 20},
                        {"0", 0},
                        {"-1", 0},
                        {"4 MiB", 0},
                        {"MiB", 0},
                        {"1.5MiB", 0},
                        {"99999999999999999999", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [bytes, err] = ParseMaxAnswer(c.text);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(static_cast<bool>(err), c.bytes == 0) << err.Text();
  }
}

TEST(PandocClientTest, ConcurrentCallsShareConnections) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  FakeServer server;
  server.echo = true;
  PandocClient client(server.url("/"));
  std::vector<std::thread> threads;
  std::mutex mu;
  int failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // The text is unique to a thread and call, such as "3/17", so an answer delivered to the
        // wrong caller counts as a failure.
        std::string text = std::to_string(t) + "/" + std::to_string(i);
        auto [got, err] = client.ConvertLatexToHtml5(Context(), text);
        if (err || got != R"({"text":")" + text + R"(","from":"latex","to":"html5"})") {
          std::lock_guard<std::mutex> lock(mu);
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // At most eight calls run at once, so at most eight handles are created, and a handle returns to
  // the pool with its connection. The 400 calls therefore need no more than eight connections.
  EXPECT_LE(server.connections(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace tester::pandoc
