#include "tools/problemctl/packages.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "internal/lib/zip/sha256.h"
#include "internal/lib/zip/writer.h"
#include "tools/problemctl/download_target.h"
#include "tools/problemctl/format.h"
#include "tools/problemctl/progress.h"
#include "tools/problemctl/revision_format.h"

namespace tester::problemctl {

using errors::Err;
using errors::Result;

Result<OpenFile> ZipFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {{}, errors::New(dir + ": not a folder")};
  std::vector<std::pair<std::string, std::string>> files;  // name in the archive, path
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    const std::string path = it->path().string();
    if (fs::is_symlink(status)) {
      return {{}, errors::New(path + ": a symbolic link: a package holds files only")};
    }
    if (!fs::is_regular_file(status)) {
      return {{}, errors::New(path + ": not a regular file: a package holds files only")};
    }
    files.emplace_back(fs::relative(it->path(), dir, ec).generic_string(), path);
    if (ec) break;
  }
  if (ec) return {{}, errors::New(dir + ": " + ec.message())};
  const char* tmp = std::getenv("TMPDIR");
  std::string name = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                     "/problemctl-package-XXXXXX.zip";
  const int made = ::mkstemps(name.data(), 4);
  if (made < 0) return {{}, systemError(name, errno)};
  ::close(made);
  auto writer = zip::Writer::Create(name);
  Err err = writer.err;
  for (const auto& [entry, path] : files) {
    if (!err) err = writer.value->AddFile(entry, path);
  }
  if (!err) err = writer.value->Close();
  Result<OpenFile> opened{};
  if (!err) opened = openForReading(name);
  ::unlink(name.c_str());
  if (err) return {{}, err};
  return opened;
}

int RunImport(const Options& options, std::ostream& out, std::ostream& err, bool terminal) {
  const PackageOptions& p = options.package;
  std::error_code ec;
  Result<OpenFile> archive = std::filesystem::is_directory(p.path, ec) ? ZipFolder(p.path)
                                                                        : openForReading(p.path);
  if (archive.err) return failed(err, archive.err.Text());

  const auto stub = newStub(options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::ImportPackageResponse response;
  const auto writer = stub->ImportPackage(&context, &response);
  problem::v1::ImportPackageRequest header;
  header.mutable_header()->set_problem_id(p.problemId);
  header.mutable_header()->set_activate(p.activate);
  header.mutable_header()->set_message(p.message);
  bool writable = writer->Write(header);

  Progress progress(err, terminal, archive.value.size, Progress::Clock::now());
  problem::v1::ImportPackageRequest message;
  if (int code = SendFile(*writer, context, archive.value, p.path, std::size_t{1} << 20, message,
                          *message.mutable_chunk(), progress, err, writable)) {
    return code;
  }
  const grpc::Status status = writer->Finish();
  if (!status.ok()) return callFailed(err, status);
  for (const std::string& warning : response.warnings()) {
    err << "problemctl: warning: " << warning << '\n';
  }
  if (response.unchanged()) {
    out << "problem " << response.problem_id() << " unchanged: the package equals revision "
        << response.revision() << '\n';
  } else if (p.problemId == 0) {
    out << "created problem " << response.problem_id() << " with revision "
        << response.revision() << '\n';
  } else {
    out << "imported revision " << response.revision() << " of problem "
        << response.problem_id() << (p.activate ? " (active)" : "") << '\n';
  }
  return kExitOk;
}

int RunRevisions(const Options& options, std::ostream& out, std::ostream& err) {
  const auto stub = newStub(options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::ListRevisionsRequest request;
  request.set_problem_id(options.id);
  problem::v1::ListRevisionsResponse response;
  const grpc::Status status = stub->ListRevisions(&context, request, &response);
  if (!status.ok()) return callFailed(err, status);
  if (options.json) {
    out << RevisionJson(response);
  } else {
    out << FormatRevisionTable({response.revisions().begin(), response.revisions().end()});
  }
  return kExitOk;
}

int RunRevision(const Options& options, std::ostream& out, std::ostream& err) {
  const auto stub = newStub(options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::ReadRevisionRequest request;
  request.set_problem_id(options.id);
  request.set_revision(options.package.revision);
  problem::v1::Revision response;
  const grpc::Status status = stub->ReadRevision(&context, request, &response);
  if (!status.ok()) return callFailed(err, status);
  out << (options.json ? RevisionJson(response) : FormatRevision(response));
  return kExitOk;
}

int RunActivate(const Options& options, std::ostream& out, std::ostream& err) {
  const auto stub = newStub(options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::ActivateRevisionRequest request;
  request.set_problem_id(options.id);
  request.set_revision(options.package.revision);
  google::protobuf::Empty response;
  const grpc::Status status = stub->ActivateRevision(&context, request, &response);
  if (!status.ok()) return callFailed(err, status);
  out << "activated revision " << options.package.revision << " of problem " << options.id
      << '\n';
  return kExitOk;
}

int RunDeleteRevision(const Options& options, std::ostream& out, std::ostream& err) {
  const auto stub = newStub(options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::DeleteRevisionRequest request;
  request.set_problem_id(options.id);
  request.set_revision(options.package.revision);
  google::protobuf::Empty response;
  const grpc::Status status = stub->DeleteRevision(&context, request, &response);
  if (!status.ok()) return callFailed(err, status);
  out << "deleted revision " << options.package.revision << " of problem " << options.id << '\n';
  return kExitOk;
}

int RunFile(const Options& options, std::ostream& out, std::ostream& err, bool terminal) {
  Result<DownloadTarget> download = DownloadTarget::Open(options.outputPath, out);
  if (download.err) return failed(err, download.err.Text());
  const auto stub = newStub(options);
  grpc::ClientContext context;
  prepare(context, options);
  problem::v1::ReadFileRequest request;
  request.set_problem_id(options.id);
  request.set_sha256(options.package.sha256);
  const auto reader = stub->ReadFile(&context, request);
  Progress progress(err, terminal, -1, Progress::Clock::now(), "received");
  zip::Sha256 hash;
  std::int64_t received = 0;
  if (int code = ReceiveInto(*reader, context, download.value, progress, err, received,
                             [&hash](std::string_view piece) { hash.Update(piece); })) {
    return code;
  }
  progress.Done(received, Progress::Clock::now());
  if (hash.Hex() != options.package.sha256) {
    return failed(err, "the bytes received do not hash to " + options.package.sha256 +
                           (options.outputPath == kStdoutPath ? "" : ": nothing was written"));
  }
  if (Err committed = download.value.Commit()) return failed(err, committed.Text());
  if (options.outputPath != kStdoutPath) {
    out << "wrote " << options.package.sha256.substr(0, 12) << " to " << options.outputPath
        << " (" << FormatBytes(received) << ")\n";
  }
  return kExitOk;
}

}  // namespace tester::problemctl
