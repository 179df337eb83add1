// The revision service: problem packages (Kattis, Polygon) imported as immutable revisions
// of problems, whose files are stored once by their SHA-256; the revisions listed, read,
// activated and deleted; their files read.
//
// Rights, with the policy's actions: a new problem by import needs "create"; a new
// revision, activation and deletion need "update"; listing and reading need "read", and a
// caller who may not "read_tests" gets a revision without its secret tests, its programs and
// the files that are neither samples, statements nor attachments. A file needs "read" when
// it is a sample, a statement or an attachment in a revision of the problem, "read_tests"
// otherwise. A refusal is ErrNoPermission, "permission denied", as in the problem service.
//
// Every LaTeX and Markdown statement of a package converts to HTML5 through the Pandoc
// server; a failed conversion fails the import with the converter's error, named after the
// file. A package that cannot be read fails with the validation error "path: what is wrong"
// and stores nothing.
//
// Thread-safe; the collaborators must outlive it and be safe for concurrent use.
#pragma once

#include "internal/lib/logging/logging.h"
#include "internal/lib/package/archive_files.h"
#include "internal/lib/zip/archive.h"
#include "internal/services/pandoc_client.h"
#include "internal/services/permission_service.h"
#include "internal/services/revision_storage.h"
#include "internal/services/statement_converter.h"
#include "internal/transport/revision_service.h"

namespace tester::services {

class RevisionService final : public transport::RevisionService {
 public:
  // limits bound what one package may unpack to. log, if given, hears of files left
  // behind that the removal of unreferenced files could not take yet.
  RevisionService(RevisionStorage& storage, PandocClient& latex, StatementConverter& markdown,
                  IPermissionService& permissions, const zip::Limits& limits = {},
                  const logging::Logger* log = nullptr);

  errors::Err CanImport(const Context& ctx, const transport::ImportHeader& header) override;
  errors::Result<transport::ImportAnswer> ImportPackage(const Context& ctx,
                                                        const transport::ImportHeader& header,
                                                        int fd) override;
  errors::Result<std::vector<models::RevisionSummary>> ListRevisions(
      const Context& ctx, std::int32_t problemId) override;
  errors::Result<models::Revision> ReadRevision(const Context& ctx, std::int32_t problemId,
                                               std::int32_t number) override;
  errors::Err ActivateRevision(const Context& ctx, std::int32_t problemId,
                               std::int32_t number) override;
  // Removes the files that only the deleted revision held, once it is gone.
  errors::Err DeleteRevision(const Context& ctx, std::int32_t problemId,
                             std::int32_t number) override;
  // Checks "read_tests" (package_export.cpp).
  errors::Err ExportPackage(const Context& ctx, std::int32_t problemId, std::int32_t number,
                            models::PackageFormat format, const ByteSink& out) override;
  errors::Result<std::unique_ptr<transport::TestDataReader>> ReadFile(
      const Context& ctx, std::int32_t problemId, const std::string& sha256,
      std::int64_t offset) override;

  // What a problem shows of revision: its name, statement and limits from the English
  // statement ("en" or "english") when there is one, else the first in language order.
  static Activation ActivationOf(const models::Revision& revision);

 private:
  errors::Err check(const Context& ctx, std::string_view action);
  bool allowed(const Context& ctx, std::string_view action);
  static errors::Err invalid(const std::string& text);
  // Pours a stored file's bytes into sink, piece by piece.
  errors::Err readStored(const Context& ctx, const StoredFile& file, const Sink& sink);
  // The statement a problem shows: English when there is one, else the first by language.
  static const models::Statement* shownStatement(const models::RevisionContent& content);

  // The import's steps (package_import.cpp).
  struct KnownFiles;
  errors::Result<KnownFiles> knownFiles(const Context& ctx, std::int32_t problemId,
                                        std::int32_t number);
  errors::Err convertStatements(const Context& ctx, const zip::Archive& archive,
                                models::RevisionContent& content,
                                std::optional<std::string>& shownLatex);
  errors::Result<std::vector<std::pair<std::string, std::string>>> writeUnnamed(
      const Context& ctx, RevisionImport& import, const zip::Archive& archive,
      const package::Reopen& reopen, const std::vector<std::size_t>& entries);

  RevisionStorage& storage_;
  PandocClient& latex_;
  StatementConverter& markdown_;
  IPermissionService& permissions_;
  const zip::Limits limits_;
  const logging::Logger* log_;
};

}  // namespace tester::services
