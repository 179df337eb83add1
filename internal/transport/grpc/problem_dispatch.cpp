#include "internal/transport/grpc/problem_dispatch.h"

#include "internal/lib/rpc/status_error.h"
#include "internal/transport/grpc/arena_messages.h"
#include "internal/transport/grpc/unary_runner.h"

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

// What the streams over gRPC's synchronous reader and writer share: the call's context, and
// metadata put on the server context and sent through Call, the reader or the writer.
template <class Call>
class SyncStream : public rpc::ServerStream {
 public:
  const tester::Context& Context() const override { return ctx_; }

  Err SendHeader(const rpc::Metadata& md) override {
    for (const auto& [key, value] : md) serverContext_->AddInitialMetadata(key, value);
    call_->SendInitialMetadata();
    return nullptr;
  }

  Err SetHeader(const rpc::Metadata& md) override {
    for (const auto& [key, value] : md) serverContext_->AddInitialMetadata(key, value);
    return nullptr;
  }

  void SetTrailer(const rpc::Metadata& md) override {
    for (const auto& [key, value] : md) serverContext_->AddTrailingMetadata(key, value);
  }

 protected:
  SyncStream(grpc::ServerContext* serverContext, Call* call)
      : serverContext_(serverContext), call_(call), ctx_(rpc::FromServerContext(serverContext)) {}

  grpc::ServerContext* serverContext() const { return serverContext_; }
  Call* call() const { return call_; }

 private:
  grpc::ServerContext* serverContext_;
  Call* call_;
  tester::Context ctx_;
};

// The client streams' messages travel as bytes and are decoded here: gRPC's own reader
// answers a message that cannot be decoded as it answers the end of the stream.
using CreationCall = grpc::ServerReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer>;

// The server stream of a client-streaming call (a creation, an import) over the synchronous
// reader.
template <class Request, class Response>
class ReaderStream final : public SyncStream<CreationCall> {
 public:
  ReaderStream(grpc::ServerContext* serverContext, CreationCall* call, Response* response,
               const char* undecodable)
      : SyncStream(serverContext, call), response_(response), undecodable_(undecodable) {}

  Err RecvMsg(rpc::Message& msg) override {
    auto* request = dynamic_cast<Request*>(&msg);
    if (request == nullptr) {
      return rpc::NewStatusError(grpc::StatusCode::INTERNAL, "unexpected message type");
    }
    grpc::ByteBuffer bytes;
    if (call()->Read(&bytes)) {
      const grpc::Status decoded =
          grpc::GenericDeserialize<grpc::ProtoBufferReader, Request>(&bytes, request);
      if (decoded.ok()) return nullptr;
      return rpc::NewStatusError(grpc::StatusCode::INTERNAL, undecodable_);
    }
    if (serverContext()->IsCancelled()) {
      return rpc::NewStatusError(grpc::StatusCode::CANCELLED, "context canceled");
    }
    return rpc::ErrEOF;
  }

  Err SendMsg(const rpc::Message& msg) override {
    if (serverContext()->IsCancelled()) {
      return rpc::NewStatusError(grpc::StatusCode::CANCELLED, "context canceled");
    }
    response_->CopyFrom(msg);
    return nullptr;
  }

 private:
  Response* response_;
  const char* undecodable_;
};

// The server stream of a download over the synchronous writer. The request, decoded by
// gRPC already, is its only incoming message.
template <class Request, class Response>
class WriterStream final : public SyncStream<grpc::ServerWriter<Response>> {
  using Base = SyncStream<grpc::ServerWriter<Response>>;
  using Base::call;
  using Base::serverContext;

 public:
  WriterStream(grpc::ServerContext* context, const Request* request,
               grpc::ServerWriter<Response>* writer)
      : Base(context, writer), request_(request) {}

  Err RecvMsg(rpc::Message& msg) override {
    if (request_ == nullptr) return rpc::ErrEOF;
    msg.CopyFrom(*request_);
    request_ = nullptr;
    return nullptr;
  }

  Err SendMsg(const rpc::Message& msg) override {
    const auto* response = dynamic_cast<const Response*>(&msg);
    if (response == nullptr) {
      return rpc::NewStatusError(grpc::StatusCode::INTERNAL, "unexpected message type");
    }
    // Write waits for the transport to take the message: the client's flow control holds
    // the sender back, so no more than a message or so waits in memory.
    if (serverContext()->IsCancelled() || !call()->Write(*response)) {
      return rpc::NewStatusError(grpc::StatusCode::CANCELLED, "context canceled");
    }
    return nullptr;
  }

 private:
  const Request* request_;  // nullptr once received
};

// The unary methods are served on gRPC's callback API, the streams on its synchronous one.
using MixedService = ProblemService::WithCallbackMethod_ReadProblem<
    ProblemService::WithCallbackMethod_DeleteProblem<ProblemService::WithCallbackMethod_UpdateProblem<
        ProblemService::WithCallbackMethod_ListProblems<
            ProblemService::WithCallbackMethod_ListRevisions<
                ProblemService::WithCallbackMethod_ReadRevision<
                    ProblemService::WithCallbackMethod_ActivateRevision<
                        ProblemService::WithCallbackMethod_DeleteRevision<
                            ProblemService::Service>>>>>>>>;

class Dispatcher final : public MixedService {
 public:
  Dispatcher(ProblemServiceServer& server, rpc::UnaryServerInterceptor unary,
             rpc::StreamServerInterceptor stream, int maxUnaryWorkers, rpc::UnaryPrelude prelude,
             std::function<void()> onThreadRefusal)
      : server_(server),
        unary_(std::move(unary)),
        stream_(std::move(stream)),
        prelude_(std::move(prelude)),
        onThreadRefusal_(std::move(onThreadRefusal)),
        runner_(UnaryRunner::DefaultInlineCalls(), maxUnaryWorkers) {
    // A page of problems is built on an arena of its call's (see ListProblems).
    SetMessageAllocatorFor_ListProblems(&listMessages_);
    // CreateProblem (method 0) reads its messages as bytes (see ReaderStream). On the
    // server's side a stream of requests with one answer is served as any stream that
    // reads first and answers last; the wire is the same.
    MarkMethodStreamed(
        0, new grpc::internal::BidiStreamingHandler<Dispatcher, grpc::ByteBuffer, grpc::ByteBuffer>(
               [](Dispatcher* dispatcher, grpc::ServerContext* serverContext, CreationCall* call) {
                 return dispatcher->createProblem(serverContext, call);
               },
               this));
    // ImportPackage (method 7) the same way.
    MarkMethodStreamed(
        7, new grpc::internal::BidiStreamingHandler<Dispatcher, grpc::ByteBuffer, grpc::ByteBuffer>(
               [](Dispatcher* dispatcher, grpc::ServerContext* serverContext, CreationCall* call) {
                 return dispatcher->importPackage(serverContext, call);
               },
               this));
  }

  grpc::Status importPackage(grpc::ServerContext* serverContext, CreationCall* call) {
    ImportPackageResponse response;
    ReaderStream<ImportPackageRequest, ImportPackageResponse> stream(
        serverContext, call, &response, "can't decode an ImportPackageRequest message");
    const rpc::StreamServerInfo info{kImportPackageMethod, true, false};
    auto handler = [](void* srv, rpc::ServerStream& s) {
      ProblemService_ImportPackageServer typed(s);
      return static_cast<ProblemServiceServer*>(srv)->ImportPackage(typed);
    };
    return answerLast(stream_ ? stream_(&server_, stream, info, handler) : handler(&server_, stream),
                      response, call);
  }

  // The status of a client stream, with its answer when it succeeded, as gRPC's own handler
  // of such a call sends it.
  template <class Response>
  static grpc::Status answerLast(const Err& err, const Response& response, CreationCall* call) {
    const grpc::Status status = rpc::ToStatus(err);
    if (!status.ok()) return status;
    grpc::ByteBuffer answer;
    bool ownBuffer = false;
    const grpc::Status encoded =
        grpc::GenericSerialize<grpc::ProtoBufferWriter, Response>(response, &answer, &ownBuffer);
    if (!encoded.ok()) return encoded;
    call->WriteLast(answer, grpc::WriteOptions());
    return status;
  }

  grpc::Status createProblem(grpc::ServerContext* serverContext, CreationCall* call) {
    CreateProblemResponse response;
    ReaderStream<CreateProblemRequest, CreateProblemResponse> stream(
        serverContext, call, &response, "can't decode a CreateProblemRequest message");
    const rpc::StreamServerInfo info{kCreateProblemMethod, true, false};
    auto handler = [](void* srv, rpc::ServerStream& s) {
      ProblemService_CreateProblemServer typed(s);
      return static_cast<ProblemServiceServer*>(srv)->CreateProblem(typed);
    };
    return answerLast(stream_ ? stream_(&server_, stream, info, handler) : handler(&server_, stream),
                      response, call);
  }

  grpc::ServerUnaryReactor* ReadProblem(grpc::CallbackServerContext* serverContext,
                                        const ReadProblemRequest* request,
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

  grpc::ServerUnaryReactor* DeleteProblem(grpc::CallbackServerContext* serverContext,
                                          const DeleteProblemRequest* request,
                                          google::protobuf::Empty* response) override {
    return Unary(
        serverContext, kDeleteProblemMethod, *request, *response,
        [this](const Context& ctx, const rpc::Message& req, rpc::Message&) -> Err {
          return server_.DeleteProblem(ctx, static_cast<const DeleteProblemRequest&>(req)).err;
        });
  }

  grpc::ServerUnaryReactor* UpdateProblem(grpc::CallbackServerContext* serverContext,
                                          const UpdateProblemRequest* request,
                                          google::protobuf::Empty* response) override {
    return Unary(
        serverContext, kUpdateProblemMethod, *request, *response,
        [this](const Context& ctx, const rpc::Message& req, rpc::Message&) -> Err {
          return server_.UpdateProblem(ctx, static_cast<const UpdateProblemRequest&>(req)).err;
        });
  }

  grpc::ServerUnaryReactor* ListProblems(grpc::CallbackServerContext* serverContext,
                                         const ListProblemsRequest* request,
                                         ListProblemsResponse* response) override {
    return Unary(serverContext, kListProblemsMethod, *request, *response,
                 [this](const Context& ctx, const rpc::Message& req, rpc::Message& resp) -> Err {
                   return server_.ListProblems(ctx, static_cast<const ListProblemsRequest&>(req),
                                               static_cast<ListProblemsResponse&>(resp));
                 });
  }

  grpc::Status ReadProblemTests(grpc::ServerContext* serverContext,
                                const ReadProblemTestsRequest* request,
                                grpc::ServerWriter<ReadProblemTestsResponse>* writer) override {
    WriterStream<ReadProblemTestsRequest, ReadProblemTestsResponse> stream(serverContext, request,
                                                                           writer);
    const rpc::StreamServerInfo info{kReadProblemTestsMethod, false, true};
    auto handler = [](void* srv, rpc::ServerStream& s) -> Err {
      ReadProblemTestsRequest req;
      if (Err err = s.RecvMsg(req)) return err;
      ProblemService_ReadProblemTestsServer typed(s);
      return static_cast<ProblemServiceServer*>(srv)->ReadProblemTests(req, typed);
    };
    return rpc::ToStatus(stream_ ? stream_(&server_, stream, info, handler)
                                 : handler(&server_, stream));
  }

  grpc::Status ReadProblemStatement(
      grpc::ServerContext* serverContext, const ReadProblemStatementRequest* request,
      grpc::ServerWriter<ReadProblemStatementResponse>* writer) override {
    WriterStream<ReadProblemStatementRequest, ReadProblemStatementResponse> stream(serverContext,
                                                                                   request, writer);
    const rpc::StreamServerInfo info{kReadProblemStatementMethod, false, true};
    auto handler = [](void* srv, rpc::ServerStream& s) -> Err {
      ReadProblemStatementRequest req;
      if (Err err = s.RecvMsg(req)) return err;
      ProblemService_ReadProblemStatementServer typed(s);
      return static_cast<ProblemServiceServer*>(srv)->ReadProblemStatement(req, typed);
    };
    return rpc::ToStatus(stream_ ? stream_(&server_, stream, info, handler)
                                 : handler(&server_, stream));
  }

  grpc::ServerUnaryReactor* ListRevisions(grpc::CallbackServerContext* serverContext,
                                          const ListRevisionsRequest* request,
                                          ListRevisionsResponse* response) override {
    return Unary(serverContext, kListRevisionsMethod, *request, *response,
                 [this](const Context& ctx, const rpc::Message& req, rpc::Message& resp) -> Err {
                   auto [reply, err] =
                       server_.ListRevisions(ctx, static_cast<const ListRevisionsRequest&>(req));
                   if (err) return err;
                   static_cast<ListRevisionsResponse&>(resp) = std::move(reply);
                   return nullptr;
                 });
  }

  grpc::ServerUnaryReactor* ReadRevision(grpc::CallbackServerContext* serverContext,
                                         const ReadRevisionRequest* request,
                                         Revision* response) override {
    return Unary(serverContext, kReadRevisionMethod, *request, *response,
                 [this](const Context& ctx, const rpc::Message& req, rpc::Message& resp) -> Err {
                   auto [reply, err] =
                       server_.ReadRevision(ctx, static_cast<const ReadRevisionRequest&>(req));
                   if (err) return err;
                   static_cast<Revision&>(resp) = std::move(reply);
                   return nullptr;
                 });
  }

  grpc::ServerUnaryReactor* ActivateRevision(grpc::CallbackServerContext* serverContext,
                                             const ActivateRevisionRequest* request,
                                             google::protobuf::Empty* response) override {
    return Unary(serverContext, kActivateRevisionMethod, *request, *response,
                 [this](const Context& ctx, const rpc::Message& req, rpc::Message&) -> Err {
                   return server_
                       .ActivateRevision(ctx, static_cast<const ActivateRevisionRequest&>(req))
                       .err;
                 });
  }

  grpc::ServerUnaryReactor* DeleteRevision(grpc::CallbackServerContext* serverContext,
                                           const DeleteRevisionRequest* request,
                                           google::protobuf::Empty* response) override {
    return Unary(serverContext, kDeleteRevisionMethod, *request, *response,
                 [this](const Context& ctx, const rpc::Message& req, rpc::Message&) -> Err {
                   return server_.DeleteRevision(ctx, static_cast<const DeleteRevisionRequest&>(req))
                       .err;
                 });
  }

  grpc::Status ReadFile(grpc::ServerContext* serverContext, const ReadFileRequest* request,
                        grpc::ServerWriter<ReadFileResponse>* writer) override {
    WriterStream<ReadFileRequest, ReadFileResponse> stream(serverContext, request, writer);
    const rpc::StreamServerInfo info{kReadFileMethod, false, true};
    auto handler = [](void* srv, rpc::ServerStream& s) -> Err {
      ReadFileRequest req;
      if (Err err = s.RecvMsg(req)) return err;
      ProblemService_ReadFileServer typed(s);
      return static_cast<ProblemServiceServer*>(srv)->ReadFile(req, typed);
    };
    return rpc::ToStatus(stream_ ? stream_(&server_, stream, info, handler)
                                 : handler(&server_, stream));
  }

  grpc::Status ExportPackage(grpc::ServerContext* serverContext, const ExportPackageRequest* request,
                             grpc::ServerWriter<ExportPackageResponse>* writer) override {
    WriterStream<ExportPackageRequest, ExportPackageResponse> stream(serverContext, request,
                                                                     writer);
    const rpc::StreamServerInfo info{kExportPackageMethod, false, true};
    auto handler = [](void* srv, rpc::ServerStream& s) -> Err {
      ExportPackageRequest req;
      if (Err err = s.RecvMsg(req)) return err;
      ProblemService_ExportPackageServer typed(s);
      return static_cast<ProblemServiceServer*>(srv)->ExportPackage(req, typed);
    };
    return rpc::ToStatus(stream_ ? stream_(&server_, stream, info, handler)
                                 : handler(&server_, stream));
  }

 private:
  // Runs the prelude, then the chain and the method (see unary_runner.h for on which
  // thread), then finishes the call.
  grpc::ServerUnaryReactor* Unary(grpc::CallbackServerContext* serverContext,
                                  std::string_view method, const rpc::Message& request,
                                  rpc::Message& response, rpc::UnaryHandler handler) {
    grpc::ServerUnaryReactor* reactor = serverContext->DefaultReactor();
    // Work the prelude started may outlive the answer: once the call is answered its context
    // no longer asks the server context, which gRPC frees with the call.
    std::function<void()> endCall;
    Context ctx = rpc::FromServerContext(serverContext, &endCall);
    auto finish = [reactor, endCall](grpc::Status status) {
      endCall();
      reactor->Finish(std::move(status));
    };
    auto run = [this, method, &request, &response, finish,
                handler = std::move(handler)](Context callCtx) {
      const bool taken = runner_.Run(
          [this, ctx = std::move(callCtx), method, &request, &response, finish, handler] {
            const rpc::UnaryServerInfo info{&server_, method};
            finish(rpc::ToStatus(unary_ ? unary_(ctx, request, response, info, handler)
                                        : handler(ctx, request, response)));
          });
      if (!taken) {
        if (onThreadRefusal_) onThreadRefusal_();
        finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "Server Threadpool Exhausted"));
      }
    };
    if (prelude_) {
      // What the prelude starts runs beside the call, never on the thread that runs it.
      const rpc::UnaryCall call{
          method, &request,
          [this](std::function<void()> work) { return runner_.RunOnWorker(std::move(work)); },
          [this](std::function<void()> work) { return runner_.Run(std::move(work)); }};
      prelude_(ctx, call, std::move(run));
    } else {
      run(std::move(ctx));
    }
    return reactor;
  }

  ProblemServiceServer& server_;
  rpc::UnaryServerInterceptor unary_;
  rpc::StreamServerInterceptor stream_;
  rpc::UnaryPrelude prelude_;
  std::function<void()> onThreadRefusal_;
  UnaryRunner runner_;
  ArenaMessages<ListProblemsRequest, ListProblemsResponse> listMessages_;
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

Err ProblemService_ReadProblemTestsServer::Send(const ReadProblemTestsResponse& response) {
  return stream_.SendMsg(response);
}

Err ProblemService_ReadProblemStatementServer::Send(const ReadProblemStatementResponse& response) {
  return stream_.SendMsg(response);
}

Result<std::unique_ptr<ImportPackageRequest>> ProblemService_ImportPackageServer::Recv() {
  auto request = std::make_unique<ImportPackageRequest>();
  if (Err err = stream_.RecvMsg(*request)) return {nullptr, err};
  return {std::move(request), nullptr};
}

Err ProblemService_ImportPackageServer::SendAndClose(const ImportPackageResponse& response) {
  return stream_.SendMsg(response);
}

Err UnimplementedProblemServiceServer::ImportPackage(ProblemService_ImportPackageServer&) {
  return Unimplemented("ImportPackage");
}

Result<ListRevisionsResponse> UnimplementedProblemServiceServer::ListRevisions(
    const Context&, const ListRevisionsRequest&) {
  return {{}, Unimplemented("ListRevisions")};
}

Result<Revision> UnimplementedProblemServiceServer::ReadRevision(const Context&,
                                                                 const ReadRevisionRequest&) {
  return {{}, Unimplemented("ReadRevision")};
}

Result<google::protobuf::Empty> UnimplementedProblemServiceServer::ActivateRevision(
    const Context&, const ActivateRevisionRequest&) {
  return {{}, Unimplemented("ActivateRevision")};
}

Result<google::protobuf::Empty> UnimplementedProblemServiceServer::DeleteRevision(
    const Context&, const DeleteRevisionRequest&) {
  return {{}, Unimplemented("DeleteRevision")};
}

Err UnimplementedProblemServiceServer::ReadFile(const ReadFileRequest&,
                                                ProblemService_ReadFileServer&) {
  return Unimplemented("ReadFile");
}

Err UnimplementedProblemServiceServer::ExportPackage(const ExportPackageRequest&,
                                                     ProblemService_ExportPackageServer&) {
  return Unimplemented("ExportPackage");
}

Err UnimplementedProblemServiceServer::ReadProblemStatement(
    const ReadProblemStatementRequest&, ProblemService_ReadProblemStatementServer&) {
  return Unimplemented("ReadProblemStatement");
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

Result<google::protobuf::Empty> UnimplementedProblemServiceServer::UpdateProblem(
    const Context&, const UpdateProblemRequest&) {
  return {{}, Unimplemented("UpdateProblem")};
}

Err UnimplementedProblemServiceServer::ListProblems(const Context&, const ListProblemsRequest&,
                                                    ListProblemsResponse&) {
  return Unimplemented("ListProblems");
}

Err UnimplementedProblemServiceServer::ReadProblemTests(const ReadProblemTestsRequest&,
                                                        ProblemService_ReadProblemTestsServer&) {
  return Unimplemented("ReadProblemTests");
}

std::unique_ptr<grpc::Service> RegisterProblemServiceServer(
    grpc::ServerBuilder& builder, ProblemServiceServer& server, rpc::UnaryServerInterceptor unary,
    rpc::StreamServerInterceptor stream, int maxUnaryWorkers, rpc::UnaryPrelude prelude,
    std::function<void()> onThreadRefusal) {
  auto service =
      std::make_unique<Dispatcher>(server, std::move(unary), std::move(stream), maxUnaryWorkers,
                                   std::move(prelude), std::move(onThreadRefusal));
  builder.RegisterService(service.get());
  return service;
}

}  // namespace problem::v1
