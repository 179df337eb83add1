// The interceptors of TesterServer: error translation (outermost) and caller
// authentication, and the session lookup a unary call starts before them.
#include <limits>
#include <mutex>

#include "internal/lib/rpc/status_error.h"
#include "internal/transport/call_log.h"
#include "internal/transport/forwarding_stream.h"
#include "internal/transport/problem_reply.h"
#include "internal/transport/server.h"
#include "internal/transport/status.h"

namespace tester::transport {

const models::UserRef defaultUser = std::make_shared<const models::User>(
    models::User{std::nullopt, models::RoleSpectator, std::nullopt});

namespace {

// The first value of the call's "token" metadata exactly as sent; empty when there is none.
std::string extractToken(const Context& ctx) {
  const grpc::ServerContextBase* serverContext = rpc::ServerContextOf(ctx);
  if (serverContext == nullptr) return {};
  // gRPC hands metadata keys over in lower case, so this lookup ignores case; values of one
  // key keep the order in which they were sent.
  const auto& metadata = serverContext->client_metadata();
  const auto [first, last] = metadata.equal_range("token");
  if (first == last) return {};
  return std::string(first->second.data(), first->second.size());
}

Context insertUser(const Context& ctx, models::UserRef user) {
  return ctx.WithValue(std::string(models::CallUserKey), std::move(user));
}

// Where SessionLookupPrelude leaves the answer of the session service for the call.
constexpr std::string_view kSessionLookupKey = "transport.session-lookup";
using SessionLookup = std::shared_ptr<const SessionClient::ReadResult>;

}  // namespace

SessionClient::ReadResult TesterServer::readSession(const Context& ctx, const std::string& token) {
  if (const std::any* looked = ctx.Value(kSessionLookupKey)) {
    return *std::any_cast<const SessionLookup&>(*looked);
  }
  session::v1::ReadSessionRequest request;
  request.set_token(token);
  return sessionClient_.Read(ctx, request);
}

errors::Result<models::UserRef> TesterServer::readSessionAndReadUser(const Context& ctx,
                                                                     const std::string& token) {
  auto [session, sessionErr] = readSession(ctx, token);
  if (sessionErr) return {nullptr, sessionErr};
  const std::int32_t id = session.user_id();

  auto [stored, readErr] = userService_.ReadUserById(ctx, id);
  if (!readErr) return {std::make_shared<const models::User>(std::move(stored)), nullptr};
  if (!errors::Is(readErr, errors::ErrNotFound)) return {nullptr, readErr};

  auto registered =
      std::make_shared<const models::User>(models::User{id, models::RoleParticipant, std::nullopt});
  if (errors::Err createErr = userService_.CreateUser(ctx, *registered))
    return {nullptr, createErr};
  return {std::move(registered), nullptr};
}

models::UserRef TesterServer::authenticate(const Context& ctx) {
  const std::string token = extractToken(ctx);
  if (token.empty()) return defaultUser;
  // Any failure leaves the caller anonymous; the policy alone decides what it may do.
  auto [user, err] = readSessionAndReadUser(ctx, token);
  if (err) noteAnonymous(ctx, err);
  return err ? defaultUser : user;
}

void TesterServer::noteAnonymous(const Context& ctx, const errors::Err& err) {
  // A call that has ended took no one's place; an unknown token is what a caller sent.
  if (ctx.Done()) return;
  if (errors::Find<errors::Error>(err) != nullptr) {
    warnings_.AnonymousCaller("user lookup failed", err.Text());  // the database's
    return;
  }
  const grpc::StatusCode code = rpc::ToStatus(err).error_code();
  if (code == grpc::StatusCode::NOT_FOUND || code == grpc::StatusCode::UNAUTHENTICATED ||
      code == grpc::StatusCode::INVALID_ARGUMENT || code == grpc::StatusCode::PERMISSION_DENIED) {
    return;
  }
  warnings_.AnonymousCaller("session lookup failed: " + std::string(rpc::CodeName(code)),
                            err.Text());
}

rpc::UnaryServerInterceptor TesterServer::ErrUnwrappingUnaryInterceptor() const {
  return [](const Context& ctx, const rpc::Message& req, rpc::Message& resp,
            const rpc::UnaryServerInfo&,
            const rpc::UnaryHandler& handler) { return ToGrpcError(handler(ctx, req, resp), ctx); };
}

rpc::StreamServerInterceptor TesterServer::ErrUnwrappingStreamInterceptor() const {
  return [](void* server, rpc::ServerStream& stream, const rpc::StreamServerInfo&,
            const rpc::StreamHandler& handler) {
    return ToGrpcError(handler(server, stream), stream.Context());
  };
}

std::function<void()> TesterServer::prefetchRead(Context& ctx, const rpc::UnaryCall& call) {
  if (!call.spawn) return nullptr;
  const auto* read = dynamic_cast<const problem::v1::ReadProblemRequest*>(call.request);
  const auto* list = dynamic_cast<const problem::v1::ListProblemsRequest*>(call.request);
  if (call.fullMethod == problem::v1::kReadProblemMethod && read != nullptr) {
    // (No structured bindings here: clang 14 cannot capture them.)
    const errors::Result<bool> full = WantsDetails(read->view());
    if (full.err) return nullptr;
    return prefetch(ctx, [&](const ProblemService::Spawn& spawn) {
      return problemService_.PrefetchProblem(ctx, read->id(), full.value, spawn);
    });
  }
  if (call.fullMethod == problem::v1::kListProblemsMethod && list != nullptr) {
    const errors::Result<models::ProblemPageQuery> query = PageQueryOf(*list);
    if (query.err) return nullptr;
    return prefetch(ctx, [&](const ProblemService::Spawn& spawn) {
      return problemService_.PrefetchPage(ctx, query.value, spawn);
    });
  }
  return nullptr;
}

std::function<void()> TesterServer::prefetch(
    Context& ctx, const std::function<Context(const ProblemService::Spawn&)>& start) {
  // A bounded number at once: a flood of callers who may not read cannot take the pool.
  if (prefetches_.fetch_add(1, std::memory_order_relaxed) >= kMaxPrefetches) {
    prefetches_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  std::function<void()> read;
  ctx = start([&read](std::function<void()> work) {
    read = std::move(work);
    return true;
  });
  if (!read) {
    prefetches_.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
  }
  return [this, read = std::move(read)] {
    read();
    prefetches_.fetch_sub(1, std::memory_order_relaxed);
  };
}

rpc::UnaryPrelude TesterServer::SessionLookupPrelude(bool markCallStart) {
  return [this, markCallStart](const Context& arrived, const rpc::UnaryCall& call,
                               std::function<void(Context)> next) {
    const Context ctx = markCallStart ? MarkCallStart(arrived) : arrived;
    const std::string token = extractToken(ctx);
    if (token.empty()) {
      next(ctx);
      return;
    }
    const int bound = limits_.maxThreads > 0 ? limits_.maxThreads * ServerLimits::kLookupsPerThread
                                             : std::numeric_limits<int>::max();
    if (pendingLookups_.fetch_add(1, std::memory_order_relaxed) >= bound) {
      // Too many wait already: this call looks its caller up on its thread instead.
      pendingLookups_.fetch_sub(1, std::memory_order_relaxed);
      next(ctx);
      return;
    }
    // A read of a problem starts beside the lookup, once that is on its way: the problem's
    // row does not depend on who asks.
    Context chainCtx = ctx;
    std::function<void()> read = prefetchRead(chainCtx, call);
    session::v1::ReadSessionRequest request;
    request.set_token(token);
    sessionClient_.ReadAsync(
        ctx, request,
        [this, ctx = chainCtx, next = std::move(next)](SessionClient::ReadResult result) {
          pendingLookups_.fetch_sub(1, std::memory_order_relaxed);
          next(ctx.WithValue(std::string(kSessionLookupKey),
                             std::make_shared<const SessionClient::ReadResult>(std::move(result))));
        });
    // The read must end whatever happens, as the call may wait for it: here, now that the
    // lookup is on its way, when the server may run one more call on this thread (a hand-off
    // less), else on a worker, else here all the same.
    if (read && !(call.run ? call.run(read) : call.spawn(read))) read();
  };
}

rpc::UnaryServerInterceptor TesterServer::AuthUnaryInterceptor() {
  return [this](const Context& ctx, const rpc::Message& req, rpc::Message& resp,
                const rpc::UnaryServerInfo&, const rpc::UnaryHandler& handler) {
    models::UserRef user = authenticate(ctx);
    NoteCaller(ctx, user);
    return handler(insertUser(ctx, std::move(user)), req, resp);
  };
}

rpc::StreamServerInterceptor TesterServer::AuthStreamInterceptor() {
  return [this](void* server, rpc::ServerStream& stream, const rpc::StreamServerInfo&,
                const rpc::StreamHandler& handler) {
    const Context& ctx = stream.Context();
    models::UserRef user = authenticate(ctx);
    NoteCaller(ctx, user);
    // The handler gets the wrapped stream with the caller in its context.
    ContextStream wrapped(stream, insertUser(ctx, std::move(user)));
    return handler(server, wrapped);
  };
}

}  // namespace tester::transport
