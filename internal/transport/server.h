// TesterServer: the gRPC side of the service. It owns the gRPC server, runs every call
// through error translation and then caller authentication, and serves
// problem.v1.ProblemService on a listener that it is given.
//
// Thread-safe: the collaborators are set once by the constructor and only read afterwards;
// the gRPC server calls the handlers and interceptors from many threads at once.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/lib/errors/errors.h"
#include "internal/lib/logging/logging.h"
#include "internal/lib/rpc/interceptor.h"
#include "internal/lib/sync/mutex.h"
#include "internal/models/call_user.h"
#include "internal/transport/call_metrics.h"
#include "internal/transport/grpc/problem_dispatch.h"
#include "internal/transport/health.h"
#include "internal/transport/listener.h"
#include "internal/transport/problem_service.h"
#include "internal/transport/reflection.h"
#include "internal/transport/reset_watch.h"
#include "internal/transport/revision_service.h"
#include "internal/transport/server_limits.h"
#include "internal/transport/session_client.h"
#include "internal/transport/stream_guard.h"
#include "internal/transport/user_service.h"
#include "internal/transport/warnings.h"

namespace tester::transport {

// The one anonymous caller: no id, a spectator, no update time.
extern const models::UserRef defaultUser;

class TesterServer final : public problem::v1::UnimplementedProblemServiceServer {
 public:
  // The collaborators must outlive the server. Builds and starts the gRPC server, which
  // serves nothing until `Start` hands it connections. With a call log whose debug level is
  // enabled, every finished call writes an entry to it (see call_log.h).
  // metrics, if given, outlives the server and counts its calls (call_metrics.h); warnLog,
  // if given, hears of callers taken as anonymous because a lookup failed (warnings.h).
  TesterServer(ProblemService& problemService, SessionClient& sessionClient,
               UserService& userService, const logging::Logger* callLog = nullptr,
               const ServerLimits& limits = {}, const CallMetrics* metrics = nullptr,
               const logging::Logger* warnLog = nullptr);
  TesterServer(const TesterServer&) = delete;
  TesterServer& operator=(const TesterServer&) = delete;
  ~TesterServer() override;

  // Serves on listener until it fails (that error) or until `Stop` (no error). Temporary
  // accept failures are retried after 5 ms, doubling up to 1 s. A connection past the
  // limit of open connections is refused at accept. Returns once the listener is no longer
  // used; the caller then closes it. Serves once: after `Stop` it returns at once.
  errors::Err Start(Listener& listener);
  // Stops accepting and waits until `Start` has let go of the listener (no accepted
  // connection is left unowned), lets the calls in progress finish, then returns.
  void Stop();
  // What the health service reports for "" and problem.v1.ProblemService: SERVING or
  // NOT_SERVING (e.g. while no primary database answers, or before the process stops).
  // Both are SERVING from `Start` until told otherwise; after `Stop` nothing changes them.
  void SetServing(bool serving);
  // The process is stopping: both report NOT_SERVING from now on, whatever SetServing is
  // told afterwards (a health check of the database may still be running).
  void BeginShutdown();
  // Whether health reports SERVING now.
  bool Serving() const;

  // The calls of problem.v1.ProblemService.
  errors::Err CreateProblem(problem::v1::ProblemService_CreateProblemServer& stream) override;
  errors::Result<problem::v1::ReadProblemResponse> ReadProblem(
      const Context& ctx, const problem::v1::ReadProblemRequest& request) override;
  errors::Result<google::protobuf::Empty> DeleteProblem(
      const Context& ctx, const problem::v1::DeleteProblemRequest& request) override;
  errors::Result<google::protobuf::Empty> UpdateProblem(
      const Context& ctx, const problem::v1::UpdateProblemRequest& request) override;
  errors::Err ListProblems(const Context& ctx, const problem::v1::ListProblemsRequest& request,
                           problem::v1::ListProblemsResponse& response) override;
  errors::Err ReadProblemTests(const problem::v1::ReadProblemTestsRequest& request,
                               problem::v1::ProblemService_ReadProblemTestsServer& stream) override;
  errors::Err ReadProblemStatement(
      const problem::v1::ReadProblemStatementRequest& request,
      problem::v1::ProblemService_ReadProblemStatementServer& stream) override;

  // Revisions and packages (ImportPackage, ListRevisions, ReadRevision, ActivateRevision,
  // DeleteRevision, ReadFile), served by service from now on; until this is called they
  // answer UNIMPLEMENTED. Call it before Start; service outlives the server.
  void ServeRevisions(RevisionService& service);
  errors::Err ImportPackage(problem::v1::ProblemService_ImportPackageServer& stream) override;
  errors::Result<problem::v1::ListRevisionsResponse> ListRevisions(
      const Context& ctx, const problem::v1::ListRevisionsRequest& request) override;
  errors::Result<problem::v1::Revision> ReadRevision(
      const Context& ctx, const problem::v1::ReadRevisionRequest& request) override;
  errors::Result<google::protobuf::Empty> ActivateRevision(
      const Context& ctx, const problem::v1::ActivateRevisionRequest& request) override;
  errors::Result<google::protobuf::Empty> DeleteRevision(
      const Context& ctx, const problem::v1::DeleteRevisionRequest& request) override;
  errors::Err ReadFile(const problem::v1::ReadFileRequest& request,
                       problem::v1::ProblemService_ReadFileServer& stream) override;
  errors::Err ExportPackage(const problem::v1::ExportPackageRequest& request,
                            problem::v1::ProblemService_ExportPackageServer& stream) override;

  rpc::UnaryServerInterceptor ErrUnwrappingUnaryInterceptor() const;
  rpc::StreamServerInterceptor ErrUnwrappingStreamInterceptor() const;
  rpc::UnaryServerInterceptor AuthUnaryInterceptor();
  rpc::StreamServerInterceptor AuthStreamInterceptor();
  // Starts a unary call's session lookup before its chain runs, so that no thread waits
  // for the session service; the auth interceptor then takes the answer from the context.
  // With markCallStart the call log counts the call's duration from its arrival.
  rpc::UnaryPrelude SessionLookupPrelude(bool markCallStart);

 private:
  // The session behind token: the answer SessionLookupPrelude put in ctx, else a lookup now.
  SessionClient::ReadResult readSession(const Context& ctx, const std::string& token);
  // The caller behind token: the session's user, registered as a participant on first
  // contact.
  errors::Result<models::UserRef> readSessionAndReadUser(const Context& ctx,
                                                         const std::string& token);
  // For a ReadProblem or ListProblems: the read of its problem or page
  // (ProblemService::PrefetchProblem, PrefetchPage), to be run
  // beside the session lookup, and ctx made the context the chain will run under; nullptr,
  // ctx unchanged, for other calls or when kMaxPrefetches are in flight.
  std::function<void()> prefetchRead(Context& ctx, const rpc::UnaryCall& call);
  // What prefetchRead shares: the bound, and start given a spawn that keeps the work.
  std::function<void()> prefetch(Context& ctx,
                                 const std::function<Context(const ProblemService::Spawn&)>& start);
  // Few: a read handed to a worker costs a thread hand-off, which a busy server pays for
  // more than it gains (bench/README.md); and a flood of denied callers cannot take the pool.
  static constexpr int kMaxPrefetches = 4;
  // The caller of a call: defaultUser unless its token leads to a user.
  models::UserRef authenticate(const Context& ctx);
  // A caller taken as anonymous for another reason than an unknown token: a warning.
  void noteAnonymous(const Context& ctx, const errors::Err& err);

  ProblemService& problemService_;
  RevisionService* revisionService_ = nullptr;  // set before Start, if at all
  SessionClient& sessionClient_;
  UserService& userService_;
  const ServerLimits limits_;
  const CallMetrics* metrics_;  // may be null
  Warnings warnings_;

  HealthService health_;
  ReflectionService reflection_;
  StreamGuard streamGuard_;
  ResetWatch resetWatch_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> grpcServer_;

  sync::Mutex mu_;
  std::condition_variable_any acceptLoopLeft_;
  Listener* serving_ TESTER_GUARDED_BY(mu_) = nullptr;
  bool stopping_ TESTER_GUARDED_BY(mu_) = false;
  std::atomic<bool> stopRequested_ = false;
  mutable sync::Mutex healthMu_;  // orders SetServing against BeginShutdown
  bool shuttingDown_ TESTER_GUARDED_BY(healthMu_) = false;
  std::atomic<bool> servingStatus_ = true;  // last SetServing
  std::atomic<int> pendingLookups_ = 0;
  std::atomic<int> prefetches_ =
      0;  // reads of prefetchRead in flight     // session lookups of SessionLookupPrelude waiting
};

std::unique_ptr<TesterServer> NewTesterServer(
    ProblemService& problemService, SessionClient& sessionClient, UserService& userService,
    const logging::Logger* callLog = nullptr, const ServerLimits& limits = {},
    const CallMetrics* metrics = nullptr, const logging::Logger* warnLog = nullptr);

}  // namespace tester::transport
