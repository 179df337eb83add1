// Metrics in the Prometheus text exposition format (version 0.0.4): counters, gauges and
// histograms, each a family of series told apart by their label values, kept in a Registry
// that writes them all on a scrape.
//
// Counting costs a few relaxed atomic additions on one of kShards cache lines picked by the
// thread: no lock on the road of a call, and threads that count the same series do not
// share a line. A scrape folds the shards. Series are made up front or on first use under
// the family's lock (Family::With), and live as long as the registry: the road of a call
// keeps the pointer and never looks a series up again.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tester::metrics {

inline constexpr std::size_t kShards = 16;

// The buckets of the durations: 0.5 ms to 60 s, as the gRPC middleware's dashboards expect.
inline const std::vector<double> kSecondsBuckets = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
// Seconds from start to now, to observe.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The shard of the calling thread.
std::size_t ThreadShard();

class Counter {
 public:
  void Add(std::uint64_t n = 1);
  // Seconds and other fractions: counted in nanounits, written as decimals.
  void AddSeconds(double seconds);
  std::uint64_t Value() const;  // the sum over the shards
  double Seconds() const;

 private:
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> n{0};
  };
  Shard shards_[kShards];
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d);
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  explicit Histogram(const std::vector<double>* bounds) : bounds_(bounds) {}
  void Observe(double v);
  // Cumulative counts per bound (then +Inf), the sum and the count, folded over the shards.
  struct Snapshot {
    std::vector<std::uint64_t> cumulative;
    double sum = 0;
    std::uint64_t count = 0;
  };
  Snapshot Read() const;

 private:
  static constexpr std::size_t kMaxBuckets = 24;
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> buckets[kMaxBuckets + 1] = {};
    std::atomic<std::uint64_t> sumNanos{0};
  };
  const std::vector<double>* bounds_;
  Shard shards_[kShards];
};

enum class Type { Counter, Gauge, CollectedCounter, Histogram };

// One metric: its name, help and label names, and a series per set of label values.
template <class Series>
class Family {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labels,
         std::function<std::unique_ptr<Series>()> make)
      : name_(std::move(name)),
        help_(std::move(help)),
        labels_(std::move(labels)),
        make_(std::move(make)) {}

  // The series with these label values (as many as the family has labels), made on first
  // use.
  Series& With(const std::vector<std::string>& values) {
    std::lock_guard lock(mu_);
    auto& s = series_[values];
    if (!s) s = make_();
    return *s;
  }

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& labels() const { return labels_; }
  // Calls f(values, series) for each series, in label order.
  template <class F>
  void ForEach(F f) const {
    std::lock_guard lock(mu_);
    for (const auto& [values, s] : series_) f(values, *s);
  }

 private:
  const std::string name_, help_;
  const std::vector<std::string> labels_;
  const std::function<std::unique_ptr<Series>()> make_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
};

// Label values escaped for the exposition: backslash, double quote and newline.
std::string EscapeLabelValue(std::string_view v);
// A number as the exposition writes it: integers without a fraction, +Inf, -Inf, NaN.
std::string FormatValue(double v);

class Registry {
 public:
  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> labels = {});
  Family<Gauge>& AddGauge(std::string name, std::string help, std::vector<std::string> labels = {});
  // A counter whose values are read from elsewhere at each scrape (OnScrape sets them): kept
  // as gauges, written as a counter. Its source must never go down.
  Family<Gauge>& AddCollectedCounter(std::string name, std::string help,
                                     std::vector<std::string> labels = {});
  // bounds: the upper bounds of the buckets, ascending (at most 24).
  Family<Histogram>& AddHistogram(std::string name, std::string help,
                                  std::vector<std::string> labels, std::vector<double> bounds);
  // Run before each scrape, to bring gauges up to date (the pool's connections, the
  // process's memory).
  void OnScrape(std::function<void()> collect);

  // Every family, in the order they were added, with its # HELP and # TYPE lines.
  std::string Expose() const;

 private:
  Family<Gauge>& addGauge(Type type, std::string name, std::string help,
                          std::vector<std::string> labels);
  struct Entry {
    Type type;
    std::unique_ptr<Family<Counter>> counters;
    std::unique_ptr<Family<Gauge>> gauges;
    std::unique_ptr<Family<Histogram>> histograms;
    std::unique_ptr<std::vector<double>> bounds;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::vector<std::function<void()>> collectors_;
};

}  // namespace tester::metrics
