// The server side of problem.v1.ProblemService: the operations a server implements, the
// base that answers every method with Unimplemented, and the registration that runs
// every call through the interceptor chains before it reaches the server.
#pragma once

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>

#include <memory>

#include "internal/lib/context/context.h"
#include "internal/lib/errors/errors.h"
#include "internal/lib/rpc/interceptor.h"
#include "proto/problem/v1/problem.grpc.pb.h"

namespace problem::v1 {

inline constexpr std::string_view kServiceName = "problem.v1.ProblemService";
inline constexpr std::string_view kProtoFile = "proto/problem/v1/problem.proto";
inline constexpr std::string_view kCreateProblemMethod = "/problem.v1.ProblemService/CreateProblem";
inline constexpr std::string_view kReadProblemMethod = "/problem.v1.ProblemService/ReadProblem";
inline constexpr std::string_view kDeleteProblemMethod = "/problem.v1.ProblemService/DeleteProblem";
inline constexpr std::string_view kUpdateProblemMethod = "/problem.v1.ProblemService/UpdateProblem";
inline constexpr std::string_view kListProblemsMethod = "/problem.v1.ProblemService/ListProblems";
inline constexpr std::string_view kReadProblemTestsMethod =
    "/problem.v1.ProblemService/ReadProblemTests";
inline constexpr std::string_view kReadProblemStatementMethod =
    "/problem.v1.ProblemService/ReadProblemStatement";
inline constexpr std::string_view kImportPackageMethod = "/problem.v1.ProblemService/ImportPackage";
inline constexpr std::string_view kListRevisionsMethod = "/problem.v1.ProblemService/ListRevisions";
inline constexpr std::string_view kReadRevisionMethod = "/problem.v1.ProblemService/ReadRevision";
inline constexpr std::string_view kActivateRevisionMethod =
    "/problem.v1.ProblemService/ActivateRevision";
inline constexpr std::string_view kDeleteRevisionMethod =
    "/problem.v1.ProblemService/DeleteRevision";
inline constexpr std::string_view kReadFileMethod = "/problem.v1.ProblemService/ReadFile";
inline constexpr std::string_view kExportPackageMethod = "/problem.v1.ProblemService/ExportPackage";

// The typed stream of one creation call.
class ProblemService_CreateProblemServer {
 public:
  explicit ProblemService_CreateProblemServer(tester::rpc::ServerStream& stream)
      : stream_(stream) {}

  // The next message, or the failure: `tester::rpc::ErrEOF` at the end of the client's
  // stream, a status error when the call failed.
  tester::errors::Result<std::unique_ptr<CreateProblemRequest>> Recv();
  // Sends the single response; the call then ends with OK once the handler succeeds.
  tester::errors::Err SendAndClose(const CreateProblemResponse& response);
  const tester::Context& Context() const { return stream_.Context(); }

 private:
  tester::rpc::ServerStream& stream_;
};

// The typed stream of one download of test data: the request has been received already.
class ProblemService_ReadProblemTestsServer {
 public:
  explicit ProblemService_ReadProblemTestsServer(tester::rpc::ServerStream& stream)
      : stream_(stream) {}

  // Sends one message; waits while the client's flow control holds it back. Fails once the
  // call has ended (cancelled, deadline passed).
  tester::errors::Err Send(const ReadProblemTestsResponse& response);
  const tester::Context& Context() const { return stream_.Context(); }

 private:
  tester::rpc::ServerStream& stream_;
};

// The typed stream of one read of a statement's HTML: the request has been received already.
class ProblemService_ReadProblemStatementServer {
 public:
  explicit ProblemService_ReadProblemStatementServer(tester::rpc::ServerStream& stream)
      : stream_(stream) {}

  // As ProblemService_ReadProblemTestsServer::Send.
  tester::errors::Err Send(const ReadProblemStatementResponse& response);
  const tester::Context& Context() const { return stream_.Context(); }

 private:
  tester::rpc::ServerStream& stream_;
};

// The typed stream of one import: a header, then the archive's chunks.
class ProblemService_ImportPackageServer {
 public:
  explicit ProblemService_ImportPackageServer(tester::rpc::ServerStream& stream)
      : stream_(stream) {}

  // As ProblemService_CreateProblemServer::Recv.
  tester::errors::Result<std::unique_ptr<ImportPackageRequest>> Recv();
  tester::errors::Err SendAndClose(const ImportPackageResponse& response);
  const tester::Context& Context() const { return stream_.Context(); }

 private:
  tester::rpc::ServerStream& stream_;
};

// The typed stream of a server-streamed answer (ReadFile, ExportPackage): the request has
// been received already.
template <class Response>
class ProblemService_WriterServer {
 public:
  explicit ProblemService_WriterServer(tester::rpc::ServerStream& stream) : stream_(stream) {}

  // As ProblemService_ReadProblemTestsServer::Send.
  tester::errors::Err Send(const Response& response) { return stream_.SendMsg(response); }
  const tester::Context& Context() const { return stream_.Context(); }

 private:
  tester::rpc::ServerStream& stream_;
};
using ProblemService_ReadFileServer = ProblemService_WriterServer<ReadFileResponse>;
using ProblemService_ExportPackageServer = ProblemService_WriterServer<ExportPackageResponse>;

// The operations of a problem service server.
class ProblemServiceServer {
 public:
  virtual ~ProblemServiceServer() = default;
  virtual tester::errors::Err CreateProblem(ProblemService_CreateProblemServer& stream) = 0;
  virtual tester::errors::Result<ReadProblemResponse> ReadProblem(
      const tester::Context& ctx, const ReadProblemRequest& request) = 0;
  virtual tester::errors::Result<google::protobuf::Empty> DeleteProblem(
      const tester::Context& ctx, const DeleteProblemRequest& request) = 0;
  virtual tester::errors::Result<google::protobuf::Empty> UpdateProblem(
      const tester::Context& ctx, const UpdateProblemRequest& request) = 0;
  // Fills response, which may live on a protobuf arena of the call's: a page is built in
  // place rather than copied there.
  virtual tester::errors::Err ListProblems(const tester::Context& ctx,
                                           const ListProblemsRequest& request,
                                           ListProblemsResponse& response) = 0;
  virtual tester::errors::Err ReadProblemTests(const ReadProblemTestsRequest& request,
                                               ProblemService_ReadProblemTestsServer& stream) = 0;
  virtual tester::errors::Err ReadProblemStatement(
      const ReadProblemStatementRequest& request,
      ProblemService_ReadProblemStatementServer& stream) = 0;
  virtual tester::errors::Err ImportPackage(ProblemService_ImportPackageServer& stream) = 0;
  virtual tester::errors::Result<ListRevisionsResponse> ListRevisions(
      const tester::Context& ctx, const ListRevisionsRequest& request) = 0;
  virtual tester::errors::Result<Revision> ReadRevision(const tester::Context& ctx,
                                                        const ReadRevisionRequest& request) = 0;
  virtual tester::errors::Result<google::protobuf::Empty> ActivateRevision(
      const tester::Context& ctx, const ActivateRevisionRequest& request) = 0;
  virtual tester::errors::Result<google::protobuf::Empty> DeleteRevision(
      const tester::Context& ctx, const DeleteRevisionRequest& request) = 0;
  virtual tester::errors::Err ReadFile(const ReadFileRequest& request,
                                       ProblemService_ReadFileServer& stream) = 0;
  virtual tester::errors::Err ExportPackage(const ExportPackageRequest& request,
                                            ProblemService_ExportPackageServer& stream) = 0;
};

// Answers every method with Unimplemented, "method X not implemented".
class UnimplementedProblemServiceServer : public ProblemServiceServer {
 public:
  tester::errors::Err CreateProblem(ProblemService_CreateProblemServer& stream) override;
  tester::errors::Result<ReadProblemResponse> ReadProblem(
      const tester::Context& ctx, const ReadProblemRequest& request) override;
  tester::errors::Result<google::protobuf::Empty> DeleteProblem(
      const tester::Context& ctx, const DeleteProblemRequest& request) override;
  tester::errors::Result<google::protobuf::Empty> UpdateProblem(
      const tester::Context& ctx, const UpdateProblemRequest& request) override;
  tester::errors::Err ListProblems(const tester::Context& ctx,
                                   const ListProblemsRequest& request,
                                   ListProblemsResponse& response) override;
  tester::errors::Err ReadProblemTests(const ReadProblemTestsRequest& request,
                                       ProblemService_ReadProblemTestsServer& stream) override;
  tester::errors::Err ReadProblemStatement(
      const ReadProblemStatementRequest& request,
      ProblemService_ReadProblemStatementServer& stream) override;
  tester::errors::Err ImportPackage(ProblemService_ImportPackageServer& stream) override;
  tester::errors::Result<ListRevisionsResponse> ListRevisions(
      const tester::Context& ctx, const ListRevisionsRequest& request) override;
  tester::errors::Result<Revision> ReadRevision(const tester::Context& ctx,
                                                const ReadRevisionRequest& request) override;
  tester::errors::Result<google::protobuf::Empty> ActivateRevision(
      const tester::Context& ctx, const ActivateRevisionRequest& request) override;
  tester::errors::Result<google::protobuf::Empty> DeleteRevision(
      const tester::Context& ctx, const DeleteRevisionRequest& request) override;
  tester::errors::Err ReadFile(const ReadFileRequest& request,
                               ProblemService_ReadFileServer& stream) override;
  tester::errors::Err ExportPackage(const ExportPackageRequest& request,
                                    ProblemService_ExportPackageServer& stream) override;
};

// Registers server with builder. Every unary call runs through `unary` and every stream
// call through `stream` (either may be empty); a unary call first runs `prelude`, when
// given, and its chain once the prelude is done. The unary methods take gRPC's callback API
// and run on its threads while few calls are running, on at most maxUnaryWorkers threads
// of their own beyond that (0: no bound); a call that finds those all busy when its chain
// is to run is refused with RESOURCE_EXHAUSTED "Server Threadpool Exhausted" (see
// unary_runner.h), and onThreadRefusal, if given, hears of it. The returned service must outlive
// the gRPC server; server must outlive both.
std::unique_ptr<grpc::Service> RegisterProblemServiceServer(
    grpc::ServerBuilder& builder, ProblemServiceServer& server,
    tester::rpc::UnaryServerInterceptor unary, tester::rpc::StreamServerInterceptor stream,
    int maxUnaryWorkers = 0, tester::rpc::UnaryPrelude prelude = nullptr,
    std::function<void()> onThreadRefusal = nullptr);

}  // namespace problem::v1
