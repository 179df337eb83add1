#include "internal/transport/forwarding_stream.h"

namespace tester::transport {

const tester::Context& ForwardingStream::Context() const { return inner_.Context(); }

errors::Err ForwardingStream::RecvMsg(rpc::Message& msg) { return inner_.RecvMsg(msg); }

errors::Err ForwardingStream::SendMsg(const rpc::Message& msg) { return inner_.SendMsg(msg); }

errors::Err ForwardingStream::SendHeader(const rpc::Metadata& md) { return inner_.SendHeader(md); }

errors::Err ForwardingStream::SetHeader(const rpc::Metadata& md) { return inner_.SetHeader(md); }

void ForwardingStream::SetTrailer(const rpc::Metadata& md) { inner_.SetTrailer(md); }

}  // namespace tester::transport
