#include "internal/transport/grpc/session_client.h"

#include "internal/lib/rpc/status_error.h"

namespace session::v1 {

using tester::Context;
using tester::errors::Result;

namespace {

template <class Response, class Call>
Result<Response> Invoke(const Context& ctx, Call&& call) {
  auto client = tester::rpc::NewClientContext(ctx);
  Response response;
  const grpc::Status status = call(client.get(), &response);
  if (!status.ok()) return {{}, tester::rpc::FromStatus(status)};
  return {std::move(response), nullptr};
}

}  // namespace

SessionServiceClient::SessionServiceClient(
    const std::vector<std::shared_ptr<grpc::Channel>>& channels) {
  for (const auto& channel : channels) stubs_.push_back(SessionService::NewStub(channel));
}

SessionService::Stub& SessionServiceClient::stub() {
  if (stubs_.size() == 1) return *stubs_.front();
  return *stubs_[next_.fetch_add(1, std::memory_order_relaxed) % stubs_.size()];
}

Result<CreateSessionResponse> SessionServiceClient::Create(const Context& ctx,
                                                           const CreateSessionRequest& request) {
  return Invoke<CreateSessionResponse>(
      ctx, [&](grpc::ClientContext* c, auto* r) { return stub().Create(c, request, r); });
}

Result<ReadSessionResponse> SessionServiceClient::Read(const Context& ctx,
                                                       const ReadSessionRequest& request) {
  return Invoke<ReadSessionResponse>(
      ctx, [&](grpc::ClientContext* c, auto* r) { return stub().Read(c, request, r); });
}

void SessionServiceClient::ReadAsync(const Context& ctx, const ReadSessionRequest& request,
                                     ReadDone done) {
  // What the call needs until its callback has run.
  struct Pending {
    std::unique_ptr<grpc::ClientContext> client;
    ReadSessionRequest request;
    ReadSessionResponse response;
    ReadDone done;
  };
  auto pending = std::make_shared<Pending>();
  pending->client = tester::rpc::NewClientContext(ctx);
  pending->request = request;
  pending->done = std::move(done);
  Pending* p = pending.get();
  stub().async()->Read(p->client.get(), &p->request, &p->response,
                       [pending = std::move(pending)](grpc::Status status) {
                         if (!status.ok()) {
                           pending->done({{}, tester::rpc::FromStatus(status)});
                         } else {
                           pending->done({std::move(pending->response), nullptr});
                         }
                       });
}

Result<google::protobuf::Empty> SessionServiceClient::Update(const Context& ctx,
                                                             const UpdateSessionRequest& request) {
  return Invoke<google::protobuf::Empty>(
      ctx, [&](grpc::ClientContext* c, auto* r) { return stub().Update(c, request, r); });
}

Result<google::protobuf::Empty> SessionServiceClient::Delete(const Context& ctx,
                                                             const DeleteSessionRequest& request) {
  return Invoke<google::protobuf::Empty>(
      ctx, [&](grpc::ClientContext* c, auto* r) { return stub().Delete(c, request, r); });
}

std::vector<std::shared_ptr<grpc::Channel>> NewSessionChannels(const std::string& target,
                                                               int count) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  if (count <= 1) {
    channels.push_back(grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
    return channels;
  }
  for (int i = 0; i < count; ++i) {
    // Channels with the same arguments share their connections through gRPC's global pool
    // of subchannels; a pool of its own gives each channel its own connection.
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channels.push_back(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args));
  }
  return channels;
}

}  // namespace session::v1
