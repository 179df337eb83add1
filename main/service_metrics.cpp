#include "main/service_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "internal/lib/rpc/status_error.h"

namespace tester::servicemetrics {
namespace {

using Clock = std::chrono::steady_clock;

// What /proc says of this process.
struct ProcessFacts {
  double cpuSeconds = 0, residentBytes = 0, startTime = 0, threads = 0, openFds = 0, maxFds = 0;
};

ProcessFacts ReadProcess() {
  ProcessFacts f;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::string text(4096, '\0');
  if (const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC); fd >= 0) {
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(fd);
  } else {
    text.clear();
  }
  // The fields after the command's name, which ends at the last ')'.
  const std::size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream in(text.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string field; in >> field;) fields.push_back(field);
    // Field 3 is fields[0]: utime is field 14, stime 15, num_threads 20, starttime 22, rss 24.
    auto at = [&](std::size_t n) { return n - 3 < fields.size() ? std::stod(fields[n - 3]) : 0; };
    f.cpuSeconds = (at(14) + at(15)) / ticks;
    f.threads = at(20);
    f.residentBytes = at(24) * page;
    double up = 0;
    if (FILE* uptime = std::fopen("/proc/uptime", "re")) {
      if (std::fscanf(uptime, "%lf", &up) != 1) up = 0;
      std::fclose(uptime);
    }
    f.startTime = static_cast<double>(::time(nullptr)) - up + at(22) / ticks;
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') f.openFds += 1;
    }
    ::closedir(d);
    f.openFds -= 1;  // the one opendir holds
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) f.maxFds = static_cast<double>(limit.rlim_cur);
  return f;
}

}  // namespace

ServiceMetrics::ServiceMetrics()
    : sessionLookups(registry_.AddCounter("tester_session_lookups_total",
                                          "Session lookups, by the code they ended with.",
                                          {"code"})),
      sessionLookupSeconds(registry_
                               .AddHistogram("tester_session_lookup_seconds",
                                             "How long the session lookups took.", {},
                                             metrics::kSecondsBuckets)
                               .With({})),
      conversions(registry_.AddCounter("tester_conversions_total",
                                       "Statement conversions, by outcome (ok, error).",
                                       {"outcome"})),
      conversionSeconds(registry_
                            .AddHistogram("tester_conversion_seconds",
                                          "How long the statement conversions took.", {},
                                          metrics::kSecondsBuckets)
                            .With({})),
      policyDecisions(registry_.AddCounter("tester_policy_decisions_total",
                                           "Policy decisions, by outcome (allowed, denied).",
                                           {"outcome"})),
      policyDecisionSeconds(registry_
                                .AddHistogram("tester_policy_decision_seconds",
                                              "How long the policy's decisions took.", {},
                                              metrics::kSecondsBuckets)
                                .With({})),
      calls_(registry_),
      primaryUp_(registry_
                     .AddGauge("tester_db_primary_up",
                               "1 while a writable database primary answers the health check.")
                     .With({})) {
  for (const char* outcome : {"ok", "error"}) conversions.With({outcome});
  for (const char* outcome : {"allowed", "denied"}) policyDecisions.With({outcome});
  sessionLookups.With({"OK"});
  primaryUp_.Set(1);
}

void ServiceMetrics::Watch(const storage::pg::Pool& pool, const transport::TesterServer& server,
                           const std::string& allocator) {
  auto& connections = registry_.AddGauge(
      "tester_db_connections", "Database connections of the pool, by state (open, idle, in_use).",
      {"state"});
  auto& waits = registry_.AddCollectedCounter("tester_db_connection_waits_total",
                                              "Statements that waited for a free connection.");
  auto& waitSeconds = registry_.AddCollectedCounter("tester_db_connection_wait_seconds_total",
                                                    "Seconds statements waited for a connection.");
  auto& failed = registry_.AddCollectedCounter(
      "tester_db_statements_failed_total",
      "Statements the database refused, by the class of their SQLSTATE.", {"sqlstate_class"});
  auto& cancels = registry_.AddCollectedCounter(
      "tester_db_cancels_sent_total", "Cancel requests sent for statements whose call ended.");
  auto& serving = registry_.AddGauge("tester_health_serving",
                                     "1 while the health service reports SERVING, by service name.",
                                     {"service"});
  auto& cpu = registry_.AddCollectedCounter("process_cpu_seconds_total",
                                            "Total user and system CPU time spent in seconds.");
  auto& resident =
      registry_.AddGauge("process_resident_memory_bytes", "Resident memory size in bytes.");
  auto& openFds = registry_.AddGauge("process_open_fds", "Number of open file descriptors.");
  auto& maxFds = registry_.AddGauge("process_max_fds", "Maximum number of open file descriptors.");
  auto& start = registry_.AddGauge("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.");
  auto& threads = registry_.AddGauge("process_threads", "Number of OS threads in the process.");
  registry_
      .AddGauge("tester_build_info", "The build: its version and allocator.",
                {"version", "allocator"})
      .With({"0.1.0", allocator})
      .Set(1);
  registry_.OnScrape([&, pool = &pool, server = &server] {
    const storage::pg::Pool::Stats s = pool->GetStats();
    connections.With({"open"}).Set(s.open);
    connections.With({"idle"}).Set(s.idle);
    connections.With({"in_use"}).Set(std::max(0, s.open - s.idle));
    waits.With({}).Set(static_cast<double>(s.waits));
    waitSeconds.With({}).Set(s.waitSeconds);
    for (const auto& [cls, n] : s.failedByClass) failed.With({cls}).Set(static_cast<double>(n));
    cancels.With({}).Set(static_cast<double>(storage::pg::Pool::CancelsSent()));
    const double up = server->Serving() ? 1 : 0;
    serving.With({""}).Set(up);
    serving.With({std::string(problem::v1::kServiceName)}).Set(up);
    const ProcessFacts p = ReadProcess();
    cpu.With({}).Set(p.cpuSeconds);
    resident.With({}).Set(p.residentBytes);
    openFds.With({}).Set(p.openFds);
    maxFds.With({}).Set(p.maxFds);
    start.With({}).Set(p.startTime);
    threads.With({}).Set(p.threads);
  });
}

void ServiceMetrics::WatchFiles(const storage::RevisionStorage& revisions,
                                const storage::FileCache* cache) {
  auto& reads = registry_.AddCollectedCounter(
      "tester_file_database_reads_total",
      "Reads of stored files from the database (the cache's fills included).");
  auto& cached = registry_.AddGauge("tester_file_cache_bytes",
                                    "Bytes of the files in this replica's file cache.");
  registry_.OnScrape([&reads, &cached, revisions = &revisions, cache] {
    reads.With({}).Set(static_cast<double>(revisions->FilesReadFromDatabase()));
    cached.With({}).Set(cache != nullptr ? static_cast<double>(cache->Bytes()) : 0);
  });
}

transport::SessionClient::ReadResult MeteredSessionClient::Read(
    const Context& ctx, const session::v1::ReadSessionRequest& request) {
  const auto start = Clock::now();
  ReadResult result = inner_.Read(ctx, request);
  count(result, start);
  return result;
}

void MeteredSessionClient::ReadAsync(const Context& ctx,
                                     const session::v1::ReadSessionRequest& request,
                                     ReadDone done) {
  const auto start = Clock::now();
  inner_.ReadAsync(ctx, request, [this, start, done = std::move(done)](ReadResult result) {
    count(result, start);
    done(std::move(result));
  });
}

void MeteredSessionClient::count(const ReadResult& result, Clock::time_point start) {
  metrics_.sessionLookupSeconds.Observe(metrics::SecondsSince(start));
  metrics_.sessionLookups.With({std::string(rpc::CodeName(rpc::ToStatus(result.err).error_code()))})
      .Add();
}

errors::Result<std::string> MeteredPandocClient::ConvertLatexToHtml5(const Context& ctx,
                                                                     std::string_view text) {
  const auto start = Clock::now();
  auto result = inner_.ConvertLatexToHtml5(ctx, text);
  metrics_.conversionSeconds.Observe(metrics::SecondsSince(start));
  metrics_.conversions.With({result.err ? "error" : "ok"}).Add();
  return result;
}

bool MeteredPermissionService::Allowed(const Context& ctx, const models::User& user,
                                       std::string_view action) {
  const auto start = Clock::now();
  const bool allowed = inner_.Allowed(ctx, user, action);
  metrics_.policyDecisionSeconds.Observe(metrics::SecondsSince(start));
  metrics_.policyDecisions.With({allowed ? "allowed" : "denied"}).Add();
  return allowed;
}

}  // namespace tester::servicemetrics
