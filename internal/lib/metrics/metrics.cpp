#include "internal/lib/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tester::metrics {
namespace {

constexpr double kNanos = 1e9;

std::string Labels(const std::vector<std::string>& names, const std::vector<std::string>& values,
                   const std::string& extraName = "", const std::string& extraValue = "") {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
    out += (out.empty() ? "" : ",") + names[i] + "=\"" + EscapeLabelValue(values[i]) + "\"";
  }
  if (!extraName.empty()) {
    out += (out.empty() ? "" : ",") + extraName + "=\"" + EscapeLabelValue(extraValue) + "\"";
  }
  return out.empty() ? "" : "{" + out + "}";
}

// HELP text escapes backslash and newline.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::size_t ThreadShard() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

void Counter::Add(std::uint64_t n) {
  shards_[ThreadShard()].n.fetch_add(n, std::memory_order_relaxed);
}

void Counter::AddSeconds(double seconds) {
  if (seconds > 0) Add(static_cast<std::uint64_t>(std::llround(seconds * kNanos)));
}

std::uint64_t Counter::Value() const {
  std::uint64_t sum = 0;
  for (const Shard& s : shards_) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}

double Counter::Seconds() const { return static_cast<double>(Value()) / kNanos; }

void Gauge::Add(double d) {
  double v = v_.load(std::memory_order_relaxed);
  while (!v_.compare_exchange_weak(v, v + d, std::memory_order_relaxed)) {
  }
}

void Histogram::Observe(double v) {
  Shard& s = shards_[ThreadShard()];
  const std::size_t i = static_cast<std::size_t>(
      std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin());
  s.buckets[i].fetch_add(1, std::memory_order_relaxed);
  if (v > 0) {
    s.sumNanos.fetch_add(static_cast<std::uint64_t>(std::llround(v * kNanos)),
                         std::memory_order_relaxed);
  }
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot snap;
  const std::size_t n = bounds_->size();
  std::vector<std::uint64_t> counts(n + 1, 0);
  std::uint64_t nanos = 0;
  for (const Shard& s : shards_) {
    for (std::size_t i = 0; i <= n; ++i) counts[i] += s.buckets[i].load(std::memory_order_relaxed);
    nanos += s.sumNanos.load(std::memory_order_relaxed);
  }
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    running += counts[i];
    snap.cumulative.push_back(running);
  }
  snap.count = running;
  snap.sum = static_cast<double>(nanos) / kNanos;
  return snap;
}

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  Entry e{Type::Counter, nullptr, nullptr, nullptr, nullptr};
  e.counters =
      std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labels),
                                        [] { return std::make_unique<Counter>(); });
  entries_.push_back(std::move(e));
  return *entries_.back().counters;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> labels) {
  return addGauge(Type::Gauge, std::move(name), std::move(help), std::move(labels));
}

Family<Gauge>& Registry::AddCollectedCounter(std::string name, std::string help,
                                             std::vector<std::string> labels) {
  return addGauge(Type::CollectedCounter, std::move(name), std::move(help), std::move(labels));
}

Family<Gauge>& Registry::addGauge(Type type, std::string name, std::string help,
                                  std::vector<std::string> labels) {
  std::lock_guard lock(mu_);
  Entry e{type, nullptr, nullptr, nullptr, nullptr};
  e.gauges = std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(labels),
                                             [] { return std::make_unique<Gauge>(); });
  entries_.push_back(std::move(e));
  return *entries_.back().gauges;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> labels,
                                          std::vector<double> bounds) {
  std::lock_guard lock(mu_);
  Entry e{Type::Histogram, nullptr, nullptr, nullptr, nullptr};
  std::sort(bounds.begin(), bounds.end());
  if (bounds.size() > 24) bounds.resize(24);
  e.bounds = std::make_unique<std::vector<double>>(std::move(bounds));
  const std::vector<double>* b = e.bounds.get();
  e.histograms =
      std::make_unique<Family<Histogram>>(std::move(name), std::move(help), std::move(labels),
                                          [b] { return std::make_unique<Histogram>(b); });
  entries_.push_back(std::move(e));
  return *entries_.back().histograms;
}

void Registry::OnScrape(std::function<void()> collect) {
  std::lock_guard lock(mu_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::Expose() const {
  std::vector<std::function<void()>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  for (const auto& c : collectors) c();
  std::lock_guard lock(mu_);
  std::string out;
  auto header = [&out](const std::string& name, const std::string& help, const char* type) {
    out += "# HELP " + name + " " + EscapeHelp(help) + "\n# TYPE " + name + " " + type + "\n";
  };
  for (const Entry& e : entries_) {
    switch (e.type) {
      case Type::Counter:
        header(e.counters->name(), e.counters->help(), "counter");
        e.counters->ForEach([&](const std::vector<std::string>& values, const Counter& c) {
          const bool seconds = e.counters->name().ends_with("_seconds_total");
          out += e.counters->name() + Labels(e.counters->labels(), values) + " " +
                 (seconds ? FormatValue(c.Seconds()) : std::to_string(c.Value())) + "\n";
        });
        break;
      case Type::Gauge:
      case Type::CollectedCounter:
        header(e.gauges->name(), e.gauges->help(), e.type == Type::Gauge ? "gauge" : "counter");
        e.gauges->ForEach([&](const std::vector<std::string>& values, const Gauge& g) {
          out += e.gauges->name() + Labels(e.gauges->labels(), values) + " " +
                 FormatValue(g.Value()) + "\n";
        });
        break;
      case Type::Histogram: {
        const auto& f = *e.histograms;
        header(f.name(), f.help(), "histogram");
        f.ForEach([&](const std::vector<std::string>& values, const Histogram& h) {
          const Histogram::Snapshot snap = h.Read();
          for (std::size_t i = 0; i < e.bounds->size(); ++i) {
            out += f.name() + "_bucket" +
                   Labels(f.labels(), values, "le", FormatValue((*e.bounds)[i])) + " " +
                   std::to_string(snap.cumulative[i]) + "\n";
          }
          out += f.name() + "_bucket" + Labels(f.labels(), values, "le", "+Inf") + " " +
                 std::to_string(snap.count) + "\n";
          out +=
              f.name() + "_sum" + Labels(f.labels(), values) + " " + FormatValue(snap.sum) + "\n";
          out += f.name() + "_count" + Labels(f.labels(), values) + " " +
                 std::to_string(snap.count) + "\n";
        });
        break;
      }
    }
  }
  return out;
}

}  // namespace tester::metrics
