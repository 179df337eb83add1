// The interceptors of TesterServer: error translation (outermost) and caller
// authentication.
#include "internal/lib/rpc/status_error.h"
#include "internal/transport/server.h"
#include "internal/transport/status.h"

namespace tester::transport {

const models::UserRef defaultUser = std::make_shared<const models::User>(
    models::User{std::nullopt, models::RoleSpectator, std::nullopt});

namespace {

Context insertUser(const Context& ctx, models::UserRef user) {
  return ctx.WithValue(std::string(models::CallUserKey), std::move(user));
}

// The stream a stream handler gets: the wrapped stream with the caller in its context.
class ssWrapper final : public rpc::ServerStream {
 public:
  ssWrapper(rpc::ServerStream& inner, tester::Context ctx) : inner_(inner), ctx_(std::move(ctx)) {}
  const tester::Context& Context() const override { return ctx_; }
  errors::Err RecvMsg(rpc::Message& msg) override { return inner_.RecvMsg(msg); }
  errors::Err SendMsg(const rpc::Message& msg) override { return inner_.SendMsg(msg); }
  errors::Err SendHeader(const rpc::Metadata& md) override { return inner_.SendHeader(md); }
  errors::Err SetHeader(const rpc::Metadata& md) override { return inner_.SetHeader(md); }
  void SetTrailer(const rpc::Metadata& md) override { inner_.SetTrailer(md); }

 private:
  rpc::ServerStream& inner_;
  tester::Context ctx_;
};

}  // namespace

rpc::UnaryServerInterceptor TesterServer::ErrUnwrappingUnaryInterceptor() const {
  return [](const Context& ctx, const rpc::Message& req, rpc::Message& resp,
            const rpc::UnaryServerInfo&,
            const rpc::UnaryHandler& handler) { return ToGrpcError(handler(ctx, req, resp)); };
}

rpc::StreamServerInterceptor TesterServer::ErrUnwrappingStreamInterceptor() const {
  return [](void* server, rpc::ServerStream& stream, const rpc::StreamServerInfo&,
            const rpc::StreamHandler& handler) { return ToGrpcError(handler(server, stream)); };
}

// Every caller acts as the anonymous user until sessions are looked up.
rpc::UnaryServerInterceptor TesterServer::AuthUnaryInterceptor() {
  return [](const Context& ctx, const rpc::Message& req, rpc::Message& resp,
            const rpc::UnaryServerInfo&, const rpc::UnaryHandler& handler) {
    return handler(insertUser(ctx, defaultUser), req, resp);
  };
}

rpc::StreamServerInterceptor TesterServer::AuthStreamInterceptor() {
  return [](void* server, rpc::ServerStream& stream, const rpc::StreamServerInfo&,
            const rpc::StreamHandler& handler) {
    ssWrapper wrapped(stream, insertUser(stream.Context(), defaultUser));
    return handler(server, wrapped);
  };
}

}  // namespace tester::transport
