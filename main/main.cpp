// The tester service process: reads its configuration, builds every long-lived object in
// a fixed order, serves problem.v1.ProblemService, and stops on SIGINT or SIGTERM.
//
// Exit status: 0 after a signal, 1 when serving fails (through the fatal log entry),
// 2 when start-up fails (its message on standard error).
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "internal/lib/config/config.h"
#include "internal/lib/logging/logging.h"
#include "internal/lib/pandoc/pandoc.h"
#include "internal/services/permission.h"
#include "internal/services/problem_service.h"
#include "internal/services/user_service.h"
#include "internal/storage/pg/pool.h"
#include "internal/storage/problem.h"
#include "internal/storage/user.h"
#include "internal/transport/listener.h"
#include "internal/transport/server.h"
#include "proto/session/v1/session_client.h"

namespace {

using namespace tester;

// Ends start-up: the message on standard error, status 2. Nothing is torn down in order:
// the process ends at once, as it would for any other failure before serving.
[[noreturn]] void failStartup(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  _exit(2);
}

// The server's limits from their settings; the first bad one ends start-up.
transport::ServerLimits serverLimits(const config::Config& cfg) {
  transport::ServerLimits limits;
  const auto count = [](const char* name, const std::string& text, int& out) {
    auto [value, err] = config::ParseCount(name, text);
    if (err) failStartup("error reading config: " + err.Text());
    out = value;
  };
  const auto duration = [](const char* name, const std::string& text,
                           transport::ServerLimits::Duration& out) {
    auto [value, err] = config::ParseDuration(name, text);
    if (err) failStartup("error reading config: " + err.Text());
    out = value;
  };
  count("SERVER_MAX_THREADS", cfg.ServerMaxThreads, limits.maxThreads);
  count("SERVER_MAX_STREAMS", cfg.ServerMaxStreams, limits.maxStreamCalls);
  duration("STREAM_IDLE_TIMEOUT", cfg.StreamIdleTimeout, limits.streamIdleTimeout);
  duration("CONN_IDLE_TIMEOUT", cfg.ConnIdleTimeout, limits.connectionIdleTimeout);
  duration("KEEPALIVE_TIME", cfg.KeepaliveTime, limits.keepaliveTime);
  duration("KEEPALIVE_TIMEOUT", cfg.KeepaliveTimeout, limits.keepaliveTimeout);
  count("MAX_CONNECTIONS", cfg.MaxConnections, limits.maxConnections);
  count("MAX_STREAMS_PER_CONN", cfg.MaxStreamsPerConn, limits.maxStreamsPerConnection);
  count("RESET_BUDGET", cfg.ResetBudget, limits.resetBudget);
  return limits;
}

}  // namespace

int main() {
  // Debian's abseil runs its deadlock detector inside every lock that gRPC takes.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Test chunks of up to 4 MiB (the largest message gRPC accepts) come and go many times a
  // second during an upload. By default glibc maps each from the kernel, or hands the freed
  // memory back when it tops a heap, so every chunk pays page faults and zeroing again.
  // Blocks up to a message's size now stay in the heaps, and a heap keeps up to 4 MiB free
  // at its top: uploads of 1 MiB chunks ran about a fifth faster, for about 7 MiB more
  // resident memory. (Larger settings, or fewer arenas, kept more memory without being
  // faster.)
  mallopt(M_MMAP_THRESHOLD, (4 << 20) + (64 << 10));
  mallopt(M_TRIM_THRESHOLD, 4 << 20);

  // The signals are taken by sigwait below; blocked here, before any thread exists, so
  // that every thread inherits the mask and no signal ends the process by default.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // 1. Configuration.
  auto [cfg, cfgErr] = config::ReadConfig();
  if (cfgErr) failStartup("error reading config: " + cfgErr.Text());
  const transport::ServerLimits limits = serverLimits(cfg);

  // 2. Logger: the preset follows Env, which can only be "prod" or "dev".
  auto [newLogger, logErr] = logging::NewLogger(cfg.Env);
  if (logErr) failStartup("error reading config: " + logErr.Text());
  const std::unique_ptr<logging::Logger> logger = std::move(newLogger);

  // 3. Database pool, checked by one round trip with no time limit.
  auto [pool, poolErr] = storage::pg::Pool::Open(cfg.PostgresDSN);
  if (poolErr) failStartup(poolErr.Text());
  if (errors::Err pingErr = pool->Ping(Context())) {
    pool->Close();
    failStartup(pingErr.Text());
  }

  // 4. The Pandoc client, with the HTTP client's default settings.
  auto pandocClient = pandoc::NewPandocClient(cfg.Pandoc);

  // 5. Session service: the channel connects lazily, at its first call.
  auto channel = grpc::CreateChannel(cfg.Auth, grpc::InsecureChannelCredentials());
  auto sessionClient = session::v1::NewSessionServiceClient(channel);

  // 6. Permission policy, compiled once.
  auto [permissionService, policyErr] = services::NewPermissionService();
  if (policyErr) failStartup(policyErr.Text());

  // 7. Storage, services and the server.
  auto problemStorage = storage::NewProblemStorage(pool);
  auto userStorage = storage::NewUserStorage(pool);
  auto problemService =
      services::NewProblemService(*problemStorage, *pandocClient, *permissionService);
  auto userService = services::NewUserService(*userStorage);
  auto server = transport::NewTesterServer(*problemService, *sessionClient, *userService, limits);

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

  // 10, 11. The first signal closes the pool and ends the process; calls in flight end
  // with it. Later signals stay blocked and change nothing.
  int signal = 0;
  sigwait(&stopSignals, &signal);
  pool->Close();
  std::fflush(nullptr);
  _exit(0);
}
