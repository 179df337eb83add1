#include "internal/lib/rpc/interceptor.h"

#include <memory>

namespace tester::rpc {

const errors::Err ErrEOF = errors::New("EOF");

namespace {

errors::Err RunUnary(const std::vector<UnaryServerInterceptor>& chain, size_t i, const Context& ctx,
                     const Message& req, Message& resp, const UnaryServerInfo& info,
                     const UnaryHandler& handler) {
  if (i == chain.size()) return handler(ctx, req, resp);
  return chain[i](ctx, req, resp, info,
                  [&chain, i, &info, &handler](const Context& c, const Message& rq, Message& rs) {
                    return RunUnary(chain, i + 1, c, rq, rs, info, handler);
                  });
}

errors::Err RunStream(const std::vector<StreamServerInterceptor>& chain, size_t i, void* server,
                      ServerStream& stream, const StreamServerInfo& info,
                      const StreamHandler& handler) {
  if (i == chain.size()) return handler(server, stream);
  return chain[i](server, stream, info, [&chain, i, &info, &handler](void* srv, ServerStream& s) {
    return RunStream(chain, i + 1, srv, s, info, handler);
  });
}

}  // namespace

UnaryServerInterceptor ChainUnaryInterceptors(std::vector<UnaryServerInterceptor> chain) {
  if (chain.empty()) return nullptr;
  auto shared = std::make_shared<const std::vector<UnaryServerInterceptor>>(std::move(chain));
  return [shared](const Context& ctx, const Message& req, Message& resp,
                  const UnaryServerInfo& info, const UnaryHandler& handler) {
    return RunUnary(*shared, 0, ctx, req, resp, info, handler);
  };
}

StreamServerInterceptor ChainStreamInterceptors(std::vector<StreamServerInterceptor> chain) {
  if (chain.empty()) return nullptr;
  auto shared = std::make_shared<const std::vector<StreamServerInterceptor>>(std::move(chain));
  return [shared](void* server, ServerStream& stream, const StreamServerInfo& info,
                  const StreamHandler& handler) {
    return RunStream(*shared, 0, server, stream, info, handler);
  };
}

}  // namespace tester::rpc
