// Server interceptor chains over the synchronous gRPC API.
//
// gRPC C++ has no interceptors that wrap a handler with a continuation, so the service's
// dispatch code (see internal/transport/grpc/problem_dispatch.h) runs each call through these
// chains itself. The first interceptor of a chain is the outermost.
//
// Thread-safe: chains are immutable once built and are called from many call threads.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"

namespace tester::rpc {

using Message = google::protobuf::Message;
using Metadata = std::multimap<std::string, std::string>;

struct UnaryServerInfo {
  void* server = nullptr;
  std::string_view fullMethod;
};

// Runs the call's method: reads req, fills resp.
using UnaryHandler =
    std::function<errors::Err(const Context& ctx, const Message& req, Message& resp)>;
using UnaryServerInterceptor =
    std::function<errors::Err(const Context& ctx, const Message& req, Message& resp,
                              const UnaryServerInfo& info, const UnaryHandler& handler)>;

// What a unary call may start before its chain runs, without a thread waiting for it:
// calls next exactly once, on any thread, with the context the chain is to run under
// (ctx, or a child of ctx that carries what the prelude found). It is told the call's
// method and request, and may hand work that blocks to spawn, which runs it on another
// thread of the server's own (never the caller's) and answers false, running nothing, when
// none is free. run is as spawn, but runs the work at once on the caller's thread when the
// server allows one more call on its own threads (as it runs calls there): for work handed
// over last, once nothing else of the prelude waits behind it.
struct UnaryCall {
  std::string_view fullMethod;
  const Message* request = nullptr;
  std::function<bool(std::function<void()>)> spawn;
  std::function<bool(std::function<void()>)> run;
};
using UnaryPrelude = std::function<void(const Context& ctx, const UnaryCall& call,
                                        std::function<void(Context)> next)>;

// The server side of a streaming call as handlers and interceptors see it.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  virtual const tester::Context& Context() const = 0;
  // The next message; `ErrEOF` at the end of the client's stream, a status error when
  // the call failed.
  virtual errors::Err RecvMsg(Message& msg) = 0;
  virtual errors::Err SendMsg(const Message& msg) = 0;
  virtual errors::Err SendHeader(const Metadata& md) = 0;
  virtual errors::Err SetHeader(const Metadata& md) = 0;
  virtual void SetTrailer(const Metadata& md) = 0;
};

// The end of the client's stream; text "EOF".
extern const errors::Err ErrEOF;

struct StreamServerInfo {
  std::string_view fullMethod;
  bool isClientStream = false;
  bool isServerStream = false;
};

using StreamHandler = std::function<errors::Err(void* server, ServerStream& stream)>;
using StreamServerInterceptor =
    std::function<errors::Err(void* server, ServerStream& stream, const StreamServerInfo& info,
                              const StreamHandler& handler)>;

// One interceptor that runs the given ones in order, outermost first; empty when given none.
UnaryServerInterceptor ChainUnaryInterceptors(std::vector<UnaryServerInterceptor> chain);
StreamServerInterceptor ChainStreamInterceptors(std::vector<StreamServerInterceptor> chain);

}  // namespace tester::rpc
