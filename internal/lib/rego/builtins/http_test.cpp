// http.send against a local HTTP server on a free loopback port: the response as policies
// see it, the errors, the bounds (its own timeout, the call's deadline) and mocks.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/lib/rego/rego.h"

namespace tester::rego {
namespace {

using namespace std::chrono_literals;

class HttpSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/json", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Twice", "a");
      res.set_header("X-Twice", "b");
      res.set_content(R"({"ok": true, "n": 1})", "application/json");
    });
    server_.Get("/text", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("plain", "text/plain");
    });
    server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no", "text/plain");
    });
    server_.Get("/moved",
                [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/text"); });
    server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server_.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("X-Who") + " " + req.method + " " + req.body,
                      "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  void TearDown() override {
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // `r` of the query `r := <expr>` as JSON, or the error's text.
  static std::string Eval(const std::string& expr, const Context& ctx = Context()) {
    PrepareOptions po;
    po.builtins.network = true;
    auto q = Prepare({}, "r := " + expr, po);
    if (q.err) return q.err.Text();
    EvalOptions eo;
    eo.strictBuiltinErrors = true;
    auto rs = q.value.Eval(ctx, Value(), eo);
    if (rs.err) return rs.err.Text();
    if (rs.value.empty()) return "undefined";
    return rs.value[0].Get("r")->ToJson();
  }
  std::string Send(const std::string& fields, const Context& ctx = Context()) const {
    return Eval("http.send({" + fields + "})", ctx);
  }
  std::string Get(const std::string& path, const std::string& more = "") const {
    return Send(R"("method": "get", "url": ")" + Url(path) + "\"" + more);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

TEST_F(HttpSendTest, Responses) {
  const struct {
    const char* name;
    std::string got;
    const char* want;  // substrings of the result's JSON
  } cases[] = {
      {"a JSON body is decoded", Get("/json"), R"("body":{"n":1,"ok":true})"},
      {"status and code", Get("/json"), R"("status":"200 OK","status_code":200)"},
      {"headers in lower case, every value", Get("/json"), R"("x-twice":["a","b"])"},
      {"other bodies stay raw", Get("/text"), R"({"body":null,)"},
      {"the raw body", Get("/text"), R"("raw_body":"plain")"},
      {"force_json_decode", Get("/json", R"(, "force_json_decode": true)"), R"("ok":true)"},
      {"an error status is an answer", Get("/missing"),
       R"("status":"404 Not Found","status_code":404)"},
      {"redirects are not followed by default", Get("/moved"), R"("status_code":302)"},
      {"unless asked", Get("/moved", R"(, "enable_redirect": true)"), R"("raw_body":"plain")"},
      {"method, headers and a JSON body",
       Send(R"("method": "post", "url": ")" + Url("/echo") +
            R"(", "headers": {"X-Who": "me"}, "body": {"a": [1]})"),
       R"("raw_body":"me POST {\"a\":[1]}")"},
      {"a raw body",
       Send(R"("method": "POST", "url": ")" + Url("/echo") + R"(", "raw_body": "x=1")"),
       R"("raw_body":" POST x=1")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Contains(c.got, c.want)) << c.got;
  }
}

TEST_F(HttpSendTest, Errors) {
  // A port nobody listens on: one this test bound (without listening) and closed again.
  int closed = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    closed = ntohs(addr.sin_port);
    ::close(fd);
  }
  std::string refused =
      "\"method\": \"get\", \"url\": \"http://127.0.0.1:" + std::to_string(closed) + "/\"";
  const struct {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"an unknown parameter", Send(R"("method": "get", "url": "x", "bad": 1)"),
       R"(eval_type_error: http.send: invalid request parameters(s): {"bad"})"},
      {"missing parameters", Send(R"("headers": {})"),
       R"(eval_type_error: http.send: missing required request parameters(s): {"method", "url"})"},
      {"a parameter of the wrong type", Send(R"("method": 1, "url": "x")"),
       R"(http.send: "method" must be string but got number)"},
      {"no connection raises", Send(refused),
       "eval_builtin_error: http.send: Get \"http://127.0.0.1:"},
      {"or is an answer without raise_error", Send(refused + R"(, "raise_error": false)"),
       R"("error":{"code":"eval_http_send_network_error","message":"Get )"},
      {"its status code then is 0", Send(refused + R"(, "raise_error": false)"),
       R"("status_code":0})"},
      {"other schemes are refused", Send(R"("method": "get", "url": "file:///etc/hostname")"),
       "eval_builtin_error: http.send: Get \"file:///etc/hostname\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Contains(c.got, c.want)) << c.got;
  }
}

TEST_F(HttpSendTest, EndsWithinItsTimeoutAndTheCallsDeadline) {
  auto start = std::chrono::steady_clock::now();
  std::string got = Get("/slow", R"(, "timeout": "100ms")");
  EXPECT_TRUE(Contains(got, "eval_builtin_error: http.send: Get ")) << got;
  EXPECT_TRUE(Contains(got, "Client.Timeout exceeded")) << got;

  Context ctx = Context().WithDeadline(Context::Clock::now() + 100ms);
  got = Send(R"("method": "get", "url": ")" + Url("/slow") + "\"", ctx);
  EXPECT_TRUE(Contains(got, "context deadline exceeded")) << got;
  EXPECT_FALSE(Contains(got, "http.send")) << "the call's own error ends the evaluation: " << got;
  // Both end long before the server answers (1.5s each), with a margin for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
}

TEST_F(HttpSendTest, MocksReplaceIt) {
  // The mock answers; nothing listens on port 9 of loopback.
  EXPECT_EQ(Eval(R"(http.send({"method": "get", "url": "http://127.0.0.1:9/"}))"
                 R"( with http.send as {"status_code": 201})"),
            R"({"status_code":201})");
}

}  // namespace
}  // namespace tester::rego
