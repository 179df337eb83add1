// The Prometheus endpoint as an operator meets it: Debian's real Prometheus scrapes the
// service, and its own HTTP API shows the calls that were made; promtool accepts the
// exposition.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/stack.h"

namespace tester::e2e {
namespace {

using namespace std::chrono_literals;

constexpr char kStatement[] = "\\section{Sum}";

// Runs command with input on its standard input; its exit status.
int RunWithInput(const std::string& command, const std::string& input) {
  FILE* p = ::popen(command.c_str(), "w");
  if (p == nullptr) return -1;
  std::fwrite(input.data(), 1, input.size(), p);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Installed(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metricsPort_ = FreePort();
    StackOptions options(kEveryoneReadsPolicy);
    options.serviceEnv["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metricsPort_);
    stack_ = std::make_unique<Stack>(options);
    ASSERT_EQ(stack_->error, "");
  }
  std::string Scrape() {
    httplib::Client client("127.0.0.1", metricsPort_);
    client.set_read_timeout(5, 0);
    auto got = client.Get("/metrics");
    EXPECT_TRUE(got);
    if (!got) return "";
    EXPECT_EQ(got->status, 200);
    return got->body;
  }
  // Makes the calls the test counts: a creation, 5 reads found, 3 not found.
  std::int32_t MakeCalls() {
    std::int32_t id = 0;
    EXPECT_TRUE(stack_
                    ->Create("t-admin",
                             {Stack::ProblemMsg("sum", kStatement), Stack::Chunk("1 2\n"),
                              Stack::Chunk("3 4\n")},
                             &id)
                    .ok());
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(stack_->Read("t-part", id).ok());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(stack_->Read("t-part", id + 100).error_code(), grpc::StatusCode::NOT_FOUND);
    }
    return id;
  }
  int metricsPort_ = 0;
  std::unique_ptr<Stack> stack_;
};

TEST_F(MetricsTest, TheExpositionCountsTheCallsAndPromtoolAcceptsIt) {
  MakeCalls();
  const std::string text = Scrape();
  for (const char* line : {
           "grpc_server_handled_total{grpc_type=\"unary\",grpc_service=\"problem.v1."
           "ProblemService\","
           "grpc_method=\"ReadProblem\",grpc_code=\"OK\"} 5\n",
           "grpc_server_handled_total{grpc_type=\"unary\",grpc_service=\"problem.v1."
           "ProblemService\","
           "grpc_method=\"ReadProblem\",grpc_code=\"NotFound\"} 3\n",
           "grpc_server_started_total{grpc_type=\"unary\",grpc_service=\"problem.v1."
           "ProblemService\","
           "grpc_method=\"ReadProblem\"} 8\n",
           "grpc_server_handled_total{grpc_type=\"client_stream\",grpc_service=\"problem.v1."
           "ProblemService\",grpc_method=\"CreateProblem\",grpc_code=\"OK\"} 1\n",
           "grpc_server_msg_received_total{grpc_type=\"client_stream\",grpc_service=\"problem.v1."
           "ProblemService\",grpc_method=\"CreateProblem\"} 3\n",
           "grpc_server_handling_seconds_count{grpc_type=\"unary\",grpc_service=\"problem.v1."
           "ProblemService\",grpc_method=\"ReadProblem\"} 8\n",
           "tester_test_data_received_bytes_total 8\n",
           "tester_conversions_total{outcome=\"ok\"} 1\n",
           "tester_health_serving{service=\"problem.v1.ProblemService\"} 1\n",
           "tester_db_primary_up 1\n",
           "# TYPE grpc_server_handling_seconds histogram\n",
           "# TYPE process_cpu_seconds_total counter\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_NE(text.find("tester_build_info{version="), std::string::npos);
  EXPECT_NE(text.find("grpc_server_handling_seconds_bucket{grpc_type=\"unary\",grpc_service="
                      "\"problem.v1.ProblemService\",grpc_method=\"ReadProblem\",le=\"0.0005\"}"),
            std::string::npos);
  if (!Installed("promtool")) GTEST_SKIP() << "promtool is missing (apt-get install prometheus)";
  EXPECT_EQ(RunWithInput("promtool check metrics", text), 0) << text;
}

// Prometheus itself scrapes the endpoint; its query API then has the counts.
TEST_F(MetricsTest, TheRealPrometheusScrapesTheCalls) {
  if (!Installed("prometheus"))
    GTEST_SKIP() << "prometheus is missing (apt-get install prometheus)";
  MakeCalls();
  TempDir dir;
  dir.Write("prometheus.yml",
            "global:\n  scrape_interval: 1s\nscrape_configs:\n"
            "  - job_name: tester\n    static_configs:\n"
            "      - targets: ['127.0.0.1:" +
                std::to_string(metricsPort_) + "']\n");
  const int webPort = FreePort();
  ServiceProcess prometheus(dir.path(), {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path()}},
                            "/usr/bin/prometheus",
                            {"--config.file=" + dir.path() + "/prometheus.yml",
                             "--storage.tsdb.path=" + dir.path() + "/data",
                             "--web.listen-address=127.0.0.1:" + std::to_string(webPort)});
  httplib::Client api("127.0.0.1", webPort);
  api.set_read_timeout(5, 0);
  auto query = [&api](const std::string& q) -> std::string {
    auto got = api.Get("/api/v1/query", httplib::Params{{"query", q}}, httplib::Headers{});
    if (!got || got->status != 200) return "";
    const auto body = nlohmann::json::parse(got->body, nullptr, false);
    if (body.is_discarded() || body["data"]["result"].empty()) return "";
    return body["data"]["result"][0]["value"][1].get<std::string>();
  };
  const std::string ok =
      "grpc_server_handled_total{job=\"tester\",grpc_method=\"ReadProblem\",grpc_code=\"OK\"}";
  const std::string notFound =
      "grpc_server_handled_total{job=\"tester\",grpc_method=\"ReadProblem\",grpc_code="
      "\"NotFound\"}";
  std::string okCount;
  for (int i = 0; i < 600 && okCount.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    okCount = query(ok);
  }
  EXPECT_EQ(okCount, "5") << prometheus.Stderr();
  EXPECT_EQ(query(notFound), "3");
  EXPECT_EQ(query("up{job=\"tester\"}"), "1");
  prometheus.Signal(SIGTERM);
  (void)prometheus.Wait(20s);
}

}  // namespace
}  // namespace tester::e2e
