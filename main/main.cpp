// The tester service process: reads its configuration, builds every long-lived object in
// a fixed order, serves problem.v1.ProblemService, and stops on SIGINT or SIGTERM.
//
// Exit status: 0 after a signal, 1 when serving fails (through the fatal log entry),
// 2 when start-up fails (its message on standard error).
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/lib/config/config.h"
#include "internal/lib/logging/logging.h"
#include "internal/lib/metrics/endpoint.h"
#include "internal/lib/pandoc/pandoc.h"
#include "internal/services/permission.h"
#include "internal/services/problem_service.h"
#include "internal/services/revision_service.h"
#include "internal/services/user_service.h"
#include "internal/storage/pg/pool.h"
#include "internal/storage/problem.h"
#include "internal/storage/revisions.h"
#include "internal/storage/user.h"
#include "internal/transport/grpc/session_client.h"
#include "internal/transport/listener.h"
#include "internal/transport/server.h"
#include "internal/transport/test_data_file.h"
#include "main/call_bounds.h"
#include "main/heap.h"
#include "main/service_metrics.h"

namespace {

using namespace tester;

// Ends start-up: the message on standard error, status 2. Nothing is torn down in order:
// the process ends at once, as it would for any other failure before serving.
[[noreturn]] void failStartup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(2);
}

// Where the pool connects, for the log: "user@host:port/dbname" as the connection string
// gives them (libpq's defaults fill the gaps at connection time); never the password.
std::string describePool(const std::string& dsn) {
  PQconninfoOption* options = PQconninfoParse(dsn.c_str(), nullptr);
  if (options == nullptr) return "";
  std::string user, host, port, dbname;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string key = o->keyword;
    if (key == "user") user = o->val;
    if (key == "host") host = o->val;
    if (key == "port") port = o->val;
    if (key == "dbname") dbname = o->val;
  }
  PQconninfoFree(options);
  // Several hosts (and ports) come comma-separated, paired in order.
  std::string hosts;
  for (size_t h = 0, p = 0, i = 0;; ++i) {
    const size_t hEnd = host.find(',', h), pEnd = port.find(',', p);
    const std::string oneHost = host.substr(h, hEnd - h);
    const std::string onePort = p == std::string::npos ? "" : port.substr(p, pEnd - p);
    hosts += (i == 0 ? "" : ",") + oneHost + (onePort.empty() ? "" : ":" + onePort);
    if (hEnd == std::string::npos) break;
    h = hEnd + 1;
    // A single port applies to every host.
    if (pEnd != std::string::npos) p = pEnd + 1;
  }
  return (user.empty() ? "" : user + "@") + hosts + "/" + dbname;
}

// The value of a duration or count setting; a bad one ends start-up.
std::chrono::milliseconds durationSetting(const char* name, const std::string& text) {
  auto [value, err] = config::ParseDuration(name, text);
  if (err) failStartup("error reading config: " + err.Text());
  return value;
}
int countSetting(const char* name, const std::string& text) {
  auto [value, err] = config::ParseCount(name, text);
  if (err) failStartup("error reading config: " + err.Text());
  return value;
}

// The value of a size setting; a bad one ends start-up.
std::int64_t bytesSetting(const char* name, const std::string& text) {
  auto [value, err] = config::ParseBytes(name, text);
  if (err) failStartup("error reading config: " + err.Text());
  return value;
}

// The bounds on the service's own waits, from their settings.
struct WaitBounds {
  std::chrono::milliseconds shutdownDrain{0};
  std::chrono::milliseconds authTimeout{0};
  int authConnections = 1;  // to the session service, its lookups spread over them
  std::chrono::milliseconds pandocTimeout{0};
  storage::pg::Options pool;
  int downloadConns = 0;  // of the pool, for the reading of test data
};

WaitBounds waitBounds(const config::Config& cfg) {
  WaitBounds bounds;
  bounds.authTimeout = durationSetting("AUTH_TIMEOUT", cfg.AuthTimeout);
  bounds.authConnections = countSetting("AUTH_CONNECTIONS", cfg.AuthConnections);
  if (bounds.authConnections < 1 || bounds.authConnections > 256) {
    failStartup("error reading config: AUTH_CONNECTIONS: " + cfg.AuthConnections +
                " connections (from 1 to 256)");
  }
  bounds.shutdownDrain = durationSetting("SHUTDOWN_DRAIN", cfg.ShutdownDrain);
  bounds.pandocTimeout = durationSetting("PANDOC_TIMEOUT", cfg.PandocTimeout);
  bounds.pool.transactionTimeout = durationSetting("POSTGRES_TX_TIMEOUT", cfg.PostgresTxTimeout);
  bounds.pool.maxConns = countSetting("POSTGRES_MAX_CONNS", cfg.PostgresMaxConns);
  bounds.pool.idleTimeout = durationSetting("POSTGRES_IDLE_TIMEOUT", cfg.PostgresIdleTimeout);
  bounds.downloadConns = countSetting("POSTGRES_DOWNLOAD_CONNS", cfg.PostgresDownloadConns);
  // The service's statements are short; compiling one costs far more than it runs, and
  // the planner chooses JIT by estimated cost alone, which one problem with very many
  // groups can push past the thresholds for every list page.
  bounds.pool.onConnect = "SET jit = off";
  return bounds;
}

// The server's limits, from their settings.
transport::ServerLimits serverLimits(const config::Config& cfg) {
  transport::ServerLimits limits;
  limits.maxThreads = countSetting("SERVER_MAX_THREADS", cfg.ServerMaxThreads);
  limits.maxStreamCalls = countSetting("SERVER_MAX_STREAMS", cfg.ServerMaxStreams);
  limits.maxDownloadCalls = countSetting("SERVER_MAX_DOWNLOADS", cfg.ServerMaxDownloads);
  limits.streamIdleTimeout = durationSetting("STREAM_IDLE_TIMEOUT", cfg.StreamIdleTimeout);
  limits.streamSendTimeout = durationSetting("STREAM_SEND_TIMEOUT", cfg.StreamSendTimeout);
  limits.connectionIdleTimeout = durationSetting("CONN_IDLE_TIMEOUT", cfg.ConnIdleTimeout);
  limits.keepaliveTime = durationSetting("KEEPALIVE_TIME", cfg.KeepaliveTime);
  limits.keepaliveTimeout = durationSetting("KEEPALIVE_TIMEOUT", cfg.KeepaliveTimeout);
  limits.maxConnections = countSetting("MAX_CONNECTIONS", cfg.MaxConnections);
  limits.maxStreamsPerConnection = countSetting("MAX_STREAMS_PER_CONN", cfg.MaxStreamsPerConn);
  limits.resetBudget = countSetting("RESET_BUDGET", cfg.ResetBudget);
  limits.maxPackageBytes = bytesSetting("PACKAGE_MAX_BYTES", cfg.PackageMaxBytes);
  limits.packageSpoolDir = cfg.PackageSpoolDir;
  return limits;
}

// What one imported package may unpack to, from its settings.
zip::Limits packageLimits(const config::Config& cfg) {
  zip::Limits limits;
  limits.maxUnpackedBytes = bytesSetting("PACKAGE_MAX_UNPACKED", cfg.PackageMaxUnpacked);
  limits.maxFiles = countSetting("PACKAGE_MAX_FILES", cfg.PackageMaxFiles);
  limits.maxRatio = countSetting("PACKAGE_MAX_RATIO", cfg.PackageMaxRatio);
  return limits;
}

// Removes the files that no revision references: at start (an import of a process that
// died left none, but a deletion may have left some for later), then every few minutes,
// which also takes the files of deleted problems.
void collectFiles(storage::RevisionStorage& revisions, const logging::Logger& logger) {
  for (;;) {
    auto removed = revisions.CollectGarbage(Context());
    if (removed.err) {
      logger.Warn("unreferenced files left for later", logging::String("error", removed.err.Text()));
    } else if (removed.value > 0) {
      logger.Info("unreferenced files removed",
                  logging::String("files", std::to_string(removed.value)));
    }
    std::this_thread::sleep_for(std::chrono::minutes(5));
  }
}

// The built-ins the policy may call, from their settings.
rego::BuiltinSelection policyBuiltins(const config::Config& cfg) {
  rego::BuiltinSelection builtins;
  std::string_view rest = cfg.PolicyDenyBuiltins;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (!entry.empty()) builtins.deny.emplace_back(entry);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (cfg.PolicyAllowNet != "true" && cfg.PolicyAllowNet != "false") {
    failStartup("error reading config: POLICY_ALLOW_NET: want true or false, got \"" +
                cfg.PolicyAllowNet + "\"");
  }
  builtins.network = cfg.PolicyAllowNet == "true";
  return builtins;
}

// The pool once it is open, for the signal thread to close.
std::atomic<storage::pg::Pool*> openPool{nullptr};
// The server once it is built, for the signal thread to report NOT_SERVING.
std::atomic<transport::TesterServer*> builtServer{nullptr};
// SHUTDOWN_DRAIN, once read.
std::atomic<std::chrono::milliseconds::rep> shutdownDrainMs{0};

// How often the health service's status follows whether a primary database answers.
constexpr std::chrono::seconds kPrimaryCheckPeriod{1};

// Keeps the health service's status for "" and the problem service in step with the
// database: NOT_SERVING while no server that takes writes answers within a check period
// (none reachable, or only a standby or a demoted primary), SERVING again once one does.
// Runs for the life of the process, one check at most every period, whatever the calls do;
// each change is logged.
void watchPrimary(storage::pg::Pool& pool, transport::TesterServer& server,
                  const logging::Logger& logger, servicemetrics::ServiceMetrics* metrics) {
  bool serving = true;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    const errors::Err err =
        pool.CheckWritable(Context().WithDeadline(Context::Clock::now() + kPrimaryCheckPeriod));
    const bool ok = !err;
    // Set on every round: the server sets SERVING itself when it starts.
    server.SetServing(ok);
    if (metrics != nullptr) metrics->SetPrimaryUp(ok);
    if (ok != serving) {
      if (ok) {
        logger.Info("database primary reachable again: serving");
      } else {
        logger.Warn("no database primary reachable: health NOT_SERVING",
                    logging::String("error", err.Text()));
      }
      serving = ok;
    }
    std::this_thread::sleep_until(started + kPrimaryCheckPeriod);
  }
}

// Waits for drain to pass, or for one more of signals, whichever comes first.
void waitDrain(const sigset_t& signals, std::chrono::milliseconds drain) {
  const auto end = std::chrono::steady_clock::now() + drain;
  for (;;) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(secs.count());
    wait.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
    if (sigtimedwait(&signals, nullptr, &wait) >= 0) return;  // the second signal
    if (errno != EINTR && errno != EAGAIN) return;
  }
}

}  // namespace

int main() {
  // Debian's abseil runs its deadlock detector inside every lock that gRPC takes.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  heap::Tune();

  // The signals are taken by sigwait on a thread of their own, started before anything
  // else can hang (the start-up ping may wait as long as the database's connect_timeout
  // lets it); blocked here, before any thread exists, so that every thread inherits the
  // mask and no signal ends the process by default. The first signal closes the pool, if
  // it is open, and ends the process with status 0, during start-up as while serving.
  // The thread touches no environment variable, so the configuration may still be read
  // while it runs. Once serving, the health service reports NOT_SERVING first, and for
  // good; with SHUTDOWN_DRAIN set the process then keeps serving that long, so that load
  // balancers and health watchers leave it before it ends. A second signal during the
  // drain ends it at once.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread stopper([&stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (transport::TesterServer* server = builtServer.load()) {
      server->BeginShutdown();
      waitDrain(stopSignals, std::chrono::milliseconds(shutdownDrainMs.load()));
    }
    if (storage::pg::Pool* pool = openPool.load()) pool->Close();
    std::fflush(nullptr);
    _exit(0);
  });

  // 1. Configuration.
  auto [cfg, cfgErr] = config::ReadConfig();
  if (cfgErr) failStartup("error reading config: " + cfgErr.Text());
  const WaitBounds waits = waitBounds(cfg);
  shutdownDrainMs.store(waits.shutdownDrain.count());
  const transport::ServerLimits limits = serverLimits(cfg);

  // 2. Logger: the preset follows Env, which can only be "prod" or "dev".
  auto [newLogger, logErr] = logging::NewLogger(cfg.Env);
  if (logErr) failStartup("error reading config: " + logErr.Text());
  const std::unique_ptr<logging::Logger> logger = std::move(newLogger);
  // The entries about the service's work (its start, every finished call) go through a
  // logger of their own, so that LOG_LEVEL never changes what the process logger writes.
  // Dev writes them all; prod writes them only when LOG_LEVEL asks.
  const char* logLevel = std::getenv("LOG_LEVEL");
  std::unique_ptr<logging::Logger> activityLog;
  if (cfg.Env == "dev" || (logLevel != nullptr && *logLevel != '\0')) {
    auto [newActivityLog, levelErr] = logging::NewLogger(cfg.Env, logLevel ? logLevel : "");
    if (levelErr) failStartup("error reading config: " + levelErr.Text());
    activityLog = std::move(newActivityLog);
  }

  // 3. Database pool, checked by one round trip with no time limit of its own (libpq's
  // connect_timeout applies).
  auto [pool, poolErr] = storage::pg::Pool::Open(cfg.PostgresDSN, waits.pool);
  if (poolErr) failStartup(poolErr.Text());
  openPool.store(pool.get());
  if (errors::Err pingErr = pool->Ping(Context())) {
    pool->Close();
    failStartup(pingErr.Text());
  }

  // Metrics, when an endpoint is asked for: the wrappers below count what they pass on.
  std::unique_ptr<servicemetrics::ServiceMetrics> metrics;
  if (!cfg.MetricsAddress.empty()) metrics = std::make_unique<servicemetrics::ServiceMetrics>();

  // 4. The Pandoc client, with the HTTP client's default settings and a cap on the answer.
  auto [maxAnswer, maxAnswerErr] = pandoc::ParseMaxAnswer(cfg.PandocMaxAnswer);
  if (maxAnswerErr) failStartup("error reading config: " + maxAnswerErr.Text());
  auto pandocClient = pandoc::NewPandocClient(cfg.Pandoc, maxAnswer);
  bounds::BoundedPandocClient boundedPandoc(*pandocClient, waits.pandocTimeout);
  std::optional<servicemetrics::MeteredPandocClient> meteredPandoc;
  services::PandocClient* pandocForService = &boundedPandoc;
  if (metrics) pandocForService = &meteredPandoc.emplace(boundedPandoc, *metrics);

  // 5. Session service: its channels connect lazily, at their first calls.
  auto sessionClient = std::make_unique<session::v1::SessionServiceClient>(
      session::v1::NewSessionChannels(cfg.Auth, waits.authConnections));
  bounds::BoundedSessionClient boundedSession(*sessionClient, waits.authTimeout);
  std::optional<servicemetrics::MeteredSessionClient> meteredSession;
  transport::SessionClient* sessionForServer = &boundedSession;
  if (metrics) sessionForServer = &meteredSession.emplace(boundedSession, *metrics);

  // 6. Permission policy, compiled once.
  auto [permissionService, policyErr] =
      services::NewPermissionService(services::kPolicyPath, policyBuiltins(cfg));
  if (policyErr) failStartup(policyErr.Text());
  std::optional<servicemetrics::MeteredPermissionService> meteredPolicy;
  services::IPermissionService* policyForService = permissionService.get();
  if (metrics) policyForService = &meteredPolicy.emplace(*permissionService, *metrics);

  // 7. Storage, services and the server.
  auto problemStorage = storage::NewProblemStorage(pool, logger.get(), waits.downloadConns);
  // Which of the tables that keep test data and statements exist (a database of the
  // original schema has none of them: those calls then answer FAILED_PRECONDITION).
  if (errors::Err err = problemStorage->FindTables(Context())) {
    pool->Close();
    failStartup(err.Text());
  }
  auto userStorage = storage::NewUserStorage(pool);
  auto problemService =
      services::NewProblemService(*problemStorage, *pandocForService, *policyForService);
  auto userService = services::NewUserService(*userStorage);
  auto server = transport::NewTesterServer(*problemService, *sessionForServer, *userService,
                                           activityLog.get(), limits,
                                           metrics ? &metrics->calls() : nullptr, logger.get());
  // Revisions and their files beside the problems.
  std::unique_ptr<storage::FileCache> fileCache;
  if (!cfg.FileCacheDir.empty()) {
    fileCache = std::make_unique<storage::FileCache>(
        cfg.FileCacheDir, bytesSetting("FILE_CACHE_MAX", cfg.FileCacheMax), logger.get());
  }
  storage::RevisionStorage revisionStorage(pool, &problemStorage->Downloads(), logger.get(),
                                           fileCache.get());
  if (errors::Err err = revisionStorage.FindTables(Context())) {
    pool->Close();
    failStartup(err.Text());
  }
  bounds::BoundedStatementConverter boundedMarkdown(*pandocClient, waits.pandocTimeout);
  services::RevisionService revisionService(revisionStorage, *pandocForService, boundedMarkdown,
                                            *policyForService, packageLimits(cfg), logger.get());
  server->ServeRevisions(revisionService);
  if (metrics) metrics->WatchFiles(revisionStorage, fileCache.get());
  if (!revisionStorage.MissingTables()) {
    std::thread([&revisionStorage, &logger = *logger] { collectFiles(revisionStorage, logger); })
        .detach();
  }
  // What an earlier run that crashed or was killed may have left beside "out.txt".
  transport::RemoveTestDataLeftovers();

  builtServer.store(server.get());
  std::thread([&pool = *pool, &server = *server, &logger = *logger, m = metrics.get()] {
    watchPrimary(pool, server, logger, m);
  }).detach();

  // The Prometheus endpoint, beside the gRPC port.
  std::unique_ptr<metrics::Endpoint> metricsEndpoint;
  if (metrics) {
    metrics->Watch(*pool, *server, std::string(heap::AllocatorName()));
    auto [endpoint, endpointErr] =
        metrics::Endpoint::Start(cfg.MetricsAddress, metrics->registry());
    if (endpointErr) failStartup(endpointErr.Text());
    metricsEndpoint = std::move(endpoint);
  }

  // 8. Listener.
  auto [newListener, listenErr] = transport::ListenTCP(cfg.Address);
  if (listenErr) failStartup(listenErr.Text());
  const std::unique_ptr<transport::Listener> listener = std::move(newListener);

  // 9. Serving; it returns only when the listener fails.
  std::thread serving([&server, &listener, &logger] {
    if (errors::Err err = server->Start(*listener)) {
      logger->Fatal("error starting server", logging::String("error", err.Text()));
    }
  });
  serving.detach();
  if (activityLog) {
    activityLog->Info("serving", logging::String("address", listener->Addr()),
                      logging::String("policy", services::kPolicyPath),
                      logging::String("pool", describePool(cfg.PostgresDSN)),
                      logging::String("allocator", std::string(heap::AllocatorName())),
                      logging::String("metrics", metricsEndpoint ? metricsEndpoint->Addr() : ""));
  }

  // 10, 11. The stopper thread waits for the first signal and ends the process; calls in
  // flight end with it.
  stopper.join();
  return 0;  // not reached: the stopper ends the process
}
