#include "proto/problem/v1/problem_server.h"

#include "internal/lib/rpc/status_error.h"

namespace problem::v1 {

using tester::Context;
using tester::errors::Err;
using tester::errors::Result;
namespace rpc = tester::rpc;

namespace {

Err Unimplemented(std::string_view method) {
  return rpc::NewStatusError(grpc::StatusCode::UNIMPLEMENTED,
                             "method " + std::string(method) + " not implemented");
}

// The server stream of a creation call over the synchronous reader.
class ReaderStream final : public rpc::ServerStream {
 public:
  ReaderStream(grpc::ServerContext* serverContext, grpc::ServerReader<CreateProblemRequest>* reader,
               CreateProblemResponse* response)
      : serverContext_(serverContext),
        reader_(reader),
        response_(response),
        ctx_(rpc::FromServerContext(serverContext)) {}

  const tester::Context& Context() const override { return ctx_; }

  Err RecvMsg(rpc::Message& msg) override {
    auto* request = dynamic_cast<CreateProblemRequest*>(&msg);
    if (request == nullptr) {
      return rpc::NewStatusError(grpc::StatusCode::INTERNAL, "unexpected message type");
    }
    if (reader_->Read(request)) return nullptr;
    if (serverContext_->IsCancelled()) {
      return rpc::NewStatusError(grpc::StatusCode::CANCELLED, "context canceled");
    }
    return rpc::ErrEOF;
  }

  Err SendMsg(const rpc::Message& msg) override {
    if (serverContext_->IsCancelled()) {
      return rpc::NewStatusError(grpc::StatusCode::CANCELLED, "context canceled");
    }
    response_->CopyFrom(msg);
    return nullptr;
  }

  Err SendHeader(const rpc::Metadata& md) override {
    for (const auto& [key, value] : md) serverContext_->AddInitialMetadata(key, value);
    reader_->SendInitialMetadata();
    return nullptr;
  }

  Err SetHeader(const rpc::Metadata& md) override {
    for (const auto& [key, value] : md) serverContext_->AddInitialMetadata(key, value);
    return nullptr;
  }

  void SetTrailer(const rpc::Metadata& md) override {
    for (const auto& [key, value] : md) serverContext_->AddTrailingMetadata(key, value);
  }

 private:
  grpc::ServerContext* serverContext_;
  grpc::ServerReader<CreateProblemRequest>* reader_;
  CreateProblemResponse* response_;
  tester::Context ctx_;
};

class Dispatcher final : public ProblemService::Service {
 public:
  Dispatcher(ProblemServiceServer& server, rpc::UnaryServerInterceptor unary,
             rpc::StreamServerInterceptor stream)
      : server_(server), unary_(std::move(unary)), stream_(std::move(stream)) {}

  grpc::Status CreateProblem(grpc::ServerContext* serverContext,
                             grpc::ServerReader<CreateProblemRequest>* reader,
                             CreateProblemResponse* response) override {
    ReaderStream stream(serverContext, reader, response);
    const rpc::StreamServerInfo info{kCreateProblemMethod, true, false};
    auto handler = [](void* srv, rpc::ServerStream& s) {
      ProblemService_CreateProblemServer typed(s);
      return static_cast<ProblemServiceServer*>(srv)->CreateProblem(typed);
    };
    return rpc::ToStatus(stream_ ? stream_(&server_, stream, info, handler)
                                 : handler(&server_, stream));
  }

  grpc::Status ReadProblem(grpc::ServerContext* serverContext, const ReadProblemRequest* request,
                           ReadProblemResponse* response) override {
    return Unary(serverContext, kReadProblemMethod, *request, *response,
                 [this](const Context& ctx, const rpc::Message& req, rpc::Message& resp) -> Err {
                   auto [reply, err] =
                       server_.ReadProblem(ctx, static_cast<const ReadProblemRequest&>(req));
                   if (err) return err;
                   static_cast<ReadProblemResponse&>(resp) = std::move(reply);
                   return nullptr;
                 });
  }

  grpc::Status DeleteProblem(grpc::ServerContext* serverContext,
                             const DeleteProblemRequest* request,
                             google::protobuf::Empty* response) override {
    return Unary(
        serverContext, kDeleteProblemMethod, *request, *response,
        [this](const Context& ctx, const rpc::Message& req, rpc::Message&) -> Err {
          return server_.DeleteProblem(ctx, static_cast<const DeleteProblemRequest&>(req)).err;
        });
  }

 private:
  grpc::Status Unary(grpc::ServerContext* serverContext, std::string_view method,
                     const rpc::Message& request, rpc::Message& response,
                     const rpc::UnaryHandler& handler) {
    const Context ctx = rpc::FromServerContext(serverContext);
    const rpc::UnaryServerInfo info{&server_, method};
    return rpc::ToStatus(unary_ ? unary_(ctx, request, response, info, handler)
                                : handler(ctx, request, response));
  }

  ProblemServiceServer& server_;
  rpc::UnaryServerInterceptor unary_;
  rpc::StreamServerInterceptor stream_;
};

}  // namespace

Result<std::unique_ptr<CreateProblemRequest>> ProblemService_CreateProblemServer::Recv() {
  auto request = std::make_unique<CreateProblemRequest>();
  if (Err err = stream_.RecvMsg(*request)) return {nullptr, err};
  return {std::move(request), nullptr};
}

Err ProblemService_CreateProblemServer::SendAndClose(const CreateProblemResponse& response) {
  return stream_.SendMsg(response);
}

Err UnimplementedProblemServiceServer::CreateProblem(ProblemService_CreateProblemServer&) {
  return Unimplemented("CreateProblem");
}

Result<ReadProblemResponse> UnimplementedProblemServiceServer::ReadProblem(
    const Context&, const ReadProblemRequest&) {
  return {{}, Unimplemented("ReadProblem")};
}

Result<google::protobuf::Empty> UnimplementedProblemServiceServer::DeleteProblem(
    const Context&, const DeleteProblemRequest&) {
  return {{}, Unimplemented("DeleteProblem")};
}

std::unique_ptr<grpc::Service> RegisterProblemServiceServer(grpc::ServerBuilder& builder,
                                                            ProblemServiceServer& server,
                                                            rpc::UnaryServerInterceptor unary,
                                                            rpc::StreamServerInterceptor stream) {
  auto service = std::make_unique<Dispatcher>(server, std::move(unary), std::move(stream));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace problem::v1
