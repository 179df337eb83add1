#include "internal/transport/server.h"

#include <grpcpp/resource_quota.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "internal/transport/call_log.h"
#include "internal/transport/connection_table.h"

namespace tester::transport {
namespace {

int Millis(ServerLimits::Duration d) {
  return static_cast<int>(std::min<std::int64_t>(d.count(), INT_MAX));
}

// The HTTP/2 settings that close idle and dead connections; the handshake timeout and the
// message limits stay gRPC's own.
void ApplyConnectionLimits(grpc::ServerBuilder& builder, const ServerLimits& limits) {
  if (limits.connectionIdleTimeout.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS,
                               Millis(limits.connectionIdleTimeout));
  }
  if (limits.keepaliveTime.count() > 0) {
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(limits.keepaliveTime));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(limits.keepaliveTimeout));
    builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  }
  if (limits.maxStreamsPerConnection > 0) {
    builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, limits.maxStreamsPerConnection);
  }
}

}  // namespace

namespace {

// What a limit calls when it refuses: counted as reason, or nothing without metrics.
std::function<void()> refusalCounter(const CallMetrics* metrics, const char* reason) {
  if (metrics == nullptr) return nullptr;
  return [metrics, reason] { metrics->Refused(reason); };
}

}  // namespace

TesterServer::TesterServer(ProblemService& problemService, SessionClient& sessionClient,
                           UserService& userService, const logging::Logger* callLog,
                           const ServerLimits& limits, const CallMetrics* metrics,
                           const logging::Logger* warnLog)
    : problemService_(problemService),
      sessionClient_(sessionClient),
      userService_(userService),
      limits_(limits),
      metrics_(metrics),
      warnings_(warnLog),
      reflection_({std::string(problem::v1::kServiceName),
                   std::string(grpc::health::v1::Health::service_full_name())}),
      streamGuard_(StreamGuard::Options{.maxUploads = limits.maxStreamCalls,
                                        .maxDownloads = limits.maxDownloadCalls,
                                        .idleTimeout = limits.streamIdleTimeout,
                                        .sendTimeout = limits.streamSendTimeout,
                                        .onRefused = refusalCounter(metrics, "streams")}),
      resetWatch_(limits.resetBudget, refusalCounter(metrics, "resets")) {
  // Beside the problem service: the standard health service and server reflection, so that
  // load balancers and generic gRPC tools work. They do not pass through our interceptors.
  grpc::ServerBuilder builder;
  builder.RegisterService(&health_);
  builder.RegisterService(&reflection_);
  // Without bandwidth-delay probing the HTTP/2 receive window stays at its initial size, so
  // an upload's memory does not grow with its size; every limit callers meet is unchanged.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  ApplyConnectionLimits(builder, limits_);
  if (limits_.maxThreads > 0) {
    // A call that finds every thread busy is refused with RESOURCE_EXHAUSTED at once.
    grpc::ResourceQuota quota("tester-server");
    quota.SetMaxThreads(limits_.maxThreads);
    builder.SetResourceQuota(quota);
  }
  acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
      grpc::InsecureServerCredentials());
  std::vector<rpc::UnaryServerInterceptor> unary;
  std::vector<rpc::StreamServerInterceptor> stream;
  if (metrics_ != nullptr) unary.push_back(CallMetricsUnaryInterceptor(*metrics_));
  const bool callLogged = callLog != nullptr && callLog->Enabled(logging::Level::Debug);
  if (callLogged) {
    unary.push_back(CallLogUnaryInterceptor(*callLog));
    stream.push_back(CallLogStreamInterceptor(*callLog));
  }
  unary.insert(unary.end(), {ErrUnwrappingUnaryInterceptor(), AuthUnaryInterceptor()});
  stream.insert(stream.end(), {ErrUnwrappingStreamInterceptor(), AuthStreamInterceptor()});
  // The streams are counted outside the guard, so that the streams it refuses count too.
  rpc::StreamServerInterceptor guarded = streamGuard_.Wrap(rpc::ChainStreamInterceptors(stream));
  if (metrics_ != nullptr) {
    guarded = rpc::ChainStreamInterceptors({CallMetricsStreamInterceptor(*metrics_), guarded});
  }
  service_ = problem::v1::RegisterProblemServiceServer(
      builder, *this, rpc::ChainUnaryInterceptors(unary), std::move(guarded), limits_.maxThreads,
      SessionLookupPrelude(callLogged), refusalCounter(metrics, "threads"));
  grpcServer_ = builder.BuildAndStart();
}

TesterServer::~TesterServer() {
  health_.Shutdown();
  if (grpcServer_) grpcServer_->Shutdown(std::chrono::system_clock::now());
}

errors::Err TesterServer::Start(Listener& listener) {
  if (!grpcServer_) return errors::New("grpc server could not be started");
  {
    sync::MutexLock lock(mu_);
    if (stopping_) return nullptr;
    serving_ = &listener;
  }
  // Wakes `Stop` once the loop has let go of the listener, on every way out.
  struct ReleaseListenerOnExit {
    TesterServer& s;
    ~ReleaseListenerOnExit() {
      {
        sync::MutexLock lock(s.mu_);
        s.serving_ = nullptr;
      }
      s.acceptLoopLeft_.notify_all();
    }
  } releaseListener{*this};

  SetServing(servingStatus_.load());
  ConnectionTable connections;
  const auto cap = static_cast<std::size_t>(limits_.maxConnections);
  using std::chrono::milliseconds;
  milliseconds delay{0};
  for (;;) {
    auto [fd, err] = listener.Accept();
    if (err) {
      if (stopRequested_) break;
      const auto* net = errors::Find<NetError>(err);
      if (net == nullptr || !net->Temporary()) return err;
      delay = delay == milliseconds(0) ? milliseconds(5) : std::min(delay * 2, milliseconds(1000));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = milliseconds(0);
    // After `Stop` the acceptor no longer takes connections (and would not close them).
    if (stopRequested_) {
      ::close(fd);
      break;
    }
    if (cap > 0 && connections.Open(cap) >= cap) {
      if (metrics_ != nullptr) metrics_->Refused("connections");
      RefuseConnection(fd);
      continue;
    }
    connections.Add(fd);
    resetWatch_.Accepted(fd);
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = listener.Fd();
    params.fd = fd;
    acceptor_->HandleNewConnection(&params);  // takes ownership of fd
  }
  return nullptr;
}

void TesterServer::Stop() {
  {
    sync::UniqueLock lock(mu_);
    stopping_ = true;
    stopRequested_ = true;
    if (serving_ != nullptr) serving_->Shutdown();
    // Every connection accepted so far has reached gRPC, which closes it on shutdown.
    while (serving_ != nullptr) acceptLoopLeft_.wait(lock);
  }
  health_.Shutdown();  // ends the health watches, which would hold the shutdown back
  if (grpcServer_) grpcServer_->Shutdown();
}

void TesterServer::SetServing(bool serving) {
  sync::MutexLock lock(healthMu_);
  if (shuttingDown_) return;
  servingStatus_ = serving;
  health_.SetServingStatus("", serving);
  health_.SetServingStatus(std::string(problem::v1::kServiceName), serving);
}

bool TesterServer::Serving() const {
  sync::MutexLock lock(healthMu_);
  return servingStatus_.load() && !shuttingDown_;
}

void TesterServer::BeginShutdown() {
  SetServing(false);
  sync::MutexLock lock(healthMu_);
  shuttingDown_ = true;
}

std::unique_ptr<TesterServer> NewTesterServer(
    ProblemService& problemService, SessionClient& sessionClient, UserService& userService,
    const logging::Logger* callLog, const ServerLimits& limits, const CallMetrics* metrics,
    const logging::Logger* warnLog) {
  return std::make_unique<TesterServer>(problemService, sessionClient, userService, callLog, limits,
                                        metrics, warnLog);
}

}  // namespace tester::transport
