// The server streams the interceptors hand on in place of the one they were given.
//
// ForwardingStream passes every call to the stream it wraps; a wrapper derives from it and
// overrides only what it changes. ContextStream is the wrapped stream under a context of
// its own, for an interceptor that adds a value to the call's context.
//
// Neither owns the wrapped stream, which must outlive it.
#pragma once

#include <utility>

#include "internal/lib/context/context.h"
#include "internal/lib/rpc/interceptor.h"

namespace tester::transport {

class ForwardingStream : public rpc::ServerStream {
 public:
  explicit ForwardingStream(rpc::ServerStream& inner) : inner_(inner) {}

  const tester::Context& Context() const override;
  errors::Err RecvMsg(rpc::Message& msg) override;
  errors::Err SendMsg(const rpc::Message& msg) override;
  errors::Err SendHeader(const rpc::Metadata& md) override;
  errors::Err SetHeader(const rpc::Metadata& md) override;
  void SetTrailer(const rpc::Metadata& md) override;

 protected:
  rpc::ServerStream& inner() const { return inner_; }

 private:
  rpc::ServerStream& inner_;
};

class ContextStream final : public ForwardingStream {
 public:
  ContextStream(rpc::ServerStream& inner, tester::Context ctx)
      : ForwardingStream(inner), ctx_(std::move(ctx)) {}

  const tester::Context& Context() const override { return ctx_; }

 private:
  tester::Context ctx_;
};

}  // namespace tester::transport
