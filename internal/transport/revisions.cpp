// The calls of revisions: ImportPackage (a zip archive spooled as it arrives, then imported),
// ListRevisions, ReadRevision, ActivateRevision, DeleteRevision, ReadFile and ExportPackage.
#include <algorithm>

#include "internal/lib/rpc/status_error.h"
#include "internal/transport/package_spool.h"
#include "internal/transport/revision_reply.h"
#include "internal/transport/server.h"

namespace tester::transport {

using problem::v1::ImportPackageRequest;

namespace {

errors::Err BadStream(const std::string& text) {
  return errors::TransportError(nullptr, errors::ErrValidationFailed, text);
}

}  // namespace

void TesterServer::ServeRevisions(RevisionService& service) { revisionService_ = &service; }

errors::Err TesterServer::ImportPackage(problem::v1::ProblemService_ImportPackageServer& stream) {
  if (revisionService_ == nullptr) return UnimplementedProblemServiceServer::ImportPackage(stream);
  const Context& ctx = stream.Context();
  auto [first, recvErr] = stream.Recv();
  if (recvErr) {
    if (errors::Is(recvErr, rpc::ErrEOF)) return BadStream("an import must begin with its header");
    return recvErr;
  }
  if (first->msg_case() != ImportPackageRequest::kHeader) {
    return BadStream("an import must begin with its header");
  }
  const auto& h = first->header();
  ImportHeader header;
  header.problemId = h.problem_id();
  header.format = static_cast<models::PackageFormat>(h.format());
  header.activate = h.activate();
  header.message = h.message();
  // Nothing is received for a caller who may not import.
  if (errors::Err err = revisionService_->CanImport(ctx, header)) return err;

  PackageSpool spool(limits_.packageSpoolDir, limits_.maxPackageBytes);
  if (errors::Err err = spool.Open()) return err;
  for (;;) {
    auto [msg, err] = stream.Recv();
    if (err) {
      if (errors::Is(err, rpc::ErrEOF)) break;
      return err;
    }
    if (msg->msg_case() == ImportPackageRequest::kHeader) {
      return BadStream("an import has one header, its first message");
    }
    if (errors::Err appendErr = spool.Append(msg->chunk())) return appendErr;
  }
  auto [answer, importErr] = revisionService_->ImportPackage(ctx, header, spool.Fd());
  if (importErr) return importErr;
  problem::v1::ImportPackageResponse response;
  response.set_problem_id(answer.problemId);
  response.set_revision(answer.revision);
  for (const std::string& w : answer.warnings) response.add_warnings(w);
  response.set_unchanged(answer.unchanged);
  return stream.SendAndClose(response);
}

errors::Result<problem::v1::ListRevisionsResponse> TesterServer::ListRevisions(
    const Context& ctx, const problem::v1::ListRevisionsRequest& request) {
  if (revisionService_ == nullptr) {
    return UnimplementedProblemServiceServer::ListRevisions(ctx, request);
  }
  auto [list, err] = revisionService_->ListRevisions(ctx, request.problem_id());
  if (err) return {{}, err};
  problem::v1::ListRevisionsResponse response;
  for (const auto& s : list) *response.add_revisions() = RevisionSummaryReply(s);
  return {std::move(response), nullptr};
}

errors::Result<problem::v1::Revision> TesterServer::ReadRevision(
    const Context& ctx, const problem::v1::ReadRevisionRequest& request) {
  if (revisionService_ == nullptr) {
    return UnimplementedProblemServiceServer::ReadRevision(ctx, request);
  }
  auto [revision, err] =
      revisionService_->ReadRevision(ctx, request.problem_id(), request.revision());
  if (err) return {{}, err};
  return {RevisionReply(revision), nullptr};
}

errors::Result<google::protobuf::Empty> TesterServer::ActivateRevision(
    const Context& ctx, const problem::v1::ActivateRevisionRequest& request) {
  if (revisionService_ == nullptr) {
    return UnimplementedProblemServiceServer::ActivateRevision(ctx, request);
  }
  return {{}, revisionService_->ActivateRevision(ctx, request.problem_id(), request.revision())};
}

errors::Result<google::protobuf::Empty> TesterServer::DeleteRevision(
    const Context& ctx, const problem::v1::DeleteRevisionRequest& request) {
  if (revisionService_ == nullptr) {
    return UnimplementedProblemServiceServer::DeleteRevision(ctx, request);
  }
  return {{}, revisionService_->DeleteRevision(ctx, request.problem_id(), request.revision())};
}

errors::Err TesterServer::ReadFile(const problem::v1::ReadFileRequest& request,
                                   problem::v1::ProblemService_ReadFileServer& stream) {
  if (revisionService_ == nullptr) {
    return UnimplementedProblemServiceServer::ReadFile(request, stream);
  }
  const Context& ctx = stream.Context();
  auto [reader, err] = revisionService_->ReadFile(ctx, request.problem_id(), request.sha256(),
                                                  request.offset());
  if (err) return err;
  problem::v1::ReadFileResponse message;
  for (;;) {
    auto [piece, readErr] = reader->Next(ctx);
    if (readErr) return readErr;
    if (!piece) return nullptr;
    message.set_chunk(std::move(*piece));
    if (errors::Err sendErr = stream.Send(message)) return sendErr;
    reader->Recycle(std::move(*message.mutable_chunk()));
  }
}

errors::Err TesterServer::ExportPackage(const problem::v1::ExportPackageRequest& request,
                                       problem::v1::ProblemService_ExportPackageServer& stream) {
  if (revisionService_ == nullptr) {
    return UnimplementedProblemServiceServer::ExportPackage(request, stream);
  }
  const Context& ctx = stream.Context();
  // The archive leaves in messages of at most a mebibyte, each sent once it is full.
  constexpr std::size_t kMessageBytes = 1 << 20;
  problem::v1::ExportPackageResponse message;
  std::string& chunk = *message.mutable_chunk();
  chunk.reserve(kMessageBytes);
  auto send = [&]() -> errors::Err {
    if (chunk.empty()) return nullptr;
    errors::Err err = stream.Send(message);
    chunk.clear();
    return err;
  };
  errors::Err exported = revisionService_->ExportPackage(
      ctx, request.problem_id(), request.revision(),
      static_cast<models::PackageFormat>(request.format()), [&](std::string_view bytes) {
        while (!bytes.empty()) {
          const std::size_t take = std::min(kMessageBytes - chunk.size(), bytes.size());
          chunk.append(bytes.substr(0, take));
          bytes.remove_prefix(take);
          if (chunk.size() == kMessageBytes) {
            if (errors::Err err = send()) return err;
          }
        }
        return errors::Err();
      });
  if (exported) return exported;
  return send();
}

}  // namespace tester::transport
