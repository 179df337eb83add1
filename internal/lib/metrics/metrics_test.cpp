#include "internal/lib/metrics/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/lib/metrics/endpoint.h"

namespace tester::metrics {
namespace {

// The lines of an exposition that are samples, not comments.
std::vector<std::string> Samples(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

TEST(ExpositionTest, FamiliesAreWrittenWithHelpTypeAndEscapedLabels) {
  Registry r;
  auto& calls = r.AddCounter("calls_total", "Calls, by method.\nSecond line \\ too.", {"method"});
  calls.With({"a\"b\\c\nd"}).Add(3);
  calls.With({"plain"}).Add();
  r.AddGauge("up", "Whether it is up.").With({}).Set(1);
  auto& h = r.AddHistogram("wait_seconds", "Waits.", {"kind"}, {0.001, 0.5, 1});
  h.With({"x"}).Observe(0.0005);
  h.With({"x"}).Observe(0.7);
  h.With({"x"}).Observe(30);
  EXPECT_EQ(r.Expose(),
            "# HELP calls_total Calls, by method.\\nSecond line \\\\ too.\n"
            "# TYPE calls_total counter\n"
            "calls_total{method=\"a\\\"b\\\\c\\nd\"} 3\n"
            "calls_total{method=\"plain\"} 1\n"
            "# HELP up Whether it is up.\n"
            "# TYPE up gauge\n"
            "up 1\n"
            "# HELP wait_seconds Waits.\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{kind=\"x\",le=\"0.001\"} 1\n"
            "wait_seconds_bucket{kind=\"x\",le=\"0.5\"} 1\n"
            "wait_seconds_bucket{kind=\"x\",le=\"1\"} 2\n"
            "wait_seconds_bucket{kind=\"x\",le=\"+Inf\"} 3\n"
            "wait_seconds_sum{kind=\"x\"} 30.7005\n"
            "wait_seconds_count{kind=\"x\"} 3\n");
}

// A value on a bucket's bound counts in that bucket (le: less than or equal).
TEST(HistogramTest, BoundsAreInclusiveAndBucketsCumulative) {
  const std::vector<double> bounds = {0.1, 0.2};
  Histogram h(&bounds);
  for (double v : {0.1, 0.1, 0.15, 0.2, 0.25, -1.0}) h.Observe(v);
  const Histogram::Snapshot s = h.Read();
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{3, 5, 6}));
  EXPECT_EQ(s.count, 6u);
  EXPECT_NEAR(s.sum, 0.8, 1e-9);
}

// Counters from many threads add up, never go down between scrapes, and the same label
// values always name the same series.
TEST(CounterTest, ConcurrentAddsAddUpAndScrapesNeverGoDown) {
  Registry r;
  auto& family = r.AddCounter("n_total", "N.", {"k"});
  std::atomic<bool> done = false;
  std::vector<std::uint64_t> seen;
  std::thread scraper([&] {
    while (!done) seen.push_back(family.With({"a"}).Value());
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      Counter& c = family.With({"a"});
      for (int i = 0; i < 100000; ++i) c.Add();
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();
  EXPECT_EQ(family.With({"a"}).Value(), 800000u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  const auto samples = Samples(r.Expose());
  EXPECT_EQ(std::set<std::string>(samples.begin(), samples.end()).size(), samples.size());
  EXPECT_EQ(samples, std::vector<std::string>{"n_total{k=\"a\"} 800000"});
}

TEST(FormatValueTest, IntegersFractionsAndSpecials) {
  EXPECT_EQ(FormatValue(3), "3");
  EXPECT_EQ(FormatValue(0.0005), "0.0005");
  EXPECT_EQ(FormatValue(1.5), "1.5");
  EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
  EXPECT_EQ(FormatValue(-1.0 / 0.0), "-Inf");
  EXPECT_EQ(FormatValue(0.0 / 0.0), "NaN");
}

// The endpoint answers GET /metrics with the exposition and its content type, 404 for
// anything else, and a scraper that sends nothing is let go without holding the others.
TEST(EndpointTest, ServesTheRegistryAndNothingElse) {
  Registry r;
  r.AddGauge("up", "Up.").With({}).Set(1);
  auto [endpoint, err] = Endpoint::Start("127.0.0.1:0", r);
  ASSERT_FALSE(err) << err.Text();
  const std::string addr = endpoint->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  // Silent connections, more than the endpoint serves at once: they hold its two threads
  // until their read timeout, and a scrape behind them is served then.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    silent.push_back(fd);
  }
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto got = client.Get("/metrics");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(got->body, "# HELP up Up.\n# TYPE up gauge\nup 1\n");
  auto other = client.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto posted = client.Post("/metrics", "x", "text/plain");
  ASSERT_TRUE(posted);
  EXPECT_NE(posted->status, 200);
  EXPECT_TRUE(Endpoint::Start("999.1.1.1:1", r).err);
  EXPECT_TRUE(Endpoint::Start("no-port", r).err);
  for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace tester::metrics
