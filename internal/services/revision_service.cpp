#include "internal/services/revision_service.h"

#include "internal/lib/package/package.h"
#include "internal/lib/zip/sha256.h"
#include "internal/models/call_user.h"

namespace tester::services {

errors::Err RevisionService::readStored(const Context& ctx, const StoredFile& file,
                                        const Sink& sink) {
  auto reader = storage_.ReadFile(file, 0);
  for (;;) {
    auto piece = reader->Next(ctx);
    if (piece.err) return piece.err;
    if (!piece.value) return nullptr;
    if (errors::Err err = sink(*piece.value)) return err;
  }
}

errors::Err RevisionService::invalid(const std::string& text) {
  return errors::ServiceError(nullptr, errors::ErrValidationFailed, text);
}

const models::Statement* RevisionService::shownStatement(const models::RevisionContent& content) {
  for (const auto& s : content.statements) {
    if (s.language == "en" || s.language == "english") return &s;
  }
  return content.statements.empty() ? nullptr : &content.statements.front();
}

RevisionService::RevisionService(RevisionStorage& storage, PandocClient& latex,
                                 StatementConverter& markdown, IPermissionService& permissions,
                                 const zip::Limits& limits, const logging::Logger* log)
    : storage_(storage),
      latex_(latex),
      markdown_(markdown),
      permissions_(permissions),
      limits_(limits),
      log_(log) {}

bool RevisionService::allowed(const Context& ctx, std::string_view action) {
  const models::User* user = models::CallerOf(ctx);
  return user != nullptr && permissions_.Allowed(ctx, *user, action);
}

errors::Err RevisionService::check(const Context& ctx, std::string_view action) {
  if (allowed(ctx, action)) return nullptr;
  return errors::ServiceError(nullptr, errors::ErrNoPermission, "permission denied");
}

Activation RevisionService::ActivationOf(const models::Revision& revision) {
  Activation a;
  const models::Statement* shown = shownStatement(*revision.content);
  a.name = shown != nullptr && !shown->name.empty() ? shown->name : revision.content->name;
  if (shown != nullptr) a.html = shown->html;
  a.timeLimit = revision.summary.timeLimit;
  a.memoryLimit = revision.summary.memoryLimit;
  for (const auto& g : revision.content->groups) a.groups.push_back({g.strategy, g.testAmount});
  return a;
}

errors::Err RevisionService::CanImport(const Context& ctx, const transport::ImportHeader& header) {
  if (errors::Err err = storage_.MissingTables()) return err;
  return check(ctx, header.problemId == 0 ? "create" : "update");
}

errors::Result<std::vector<models::RevisionSummary>> RevisionService::ListRevisions(
    const Context& ctx, std::int32_t problemId) {
  if (errors::Err err = check(ctx, "read")) return {{}, err};
  return storage_.ListRevisions(ctx, problemId);
}

errors::Result<models::Revision> RevisionService::ReadRevision(const Context& ctx,
                                                               std::int32_t problemId,
                                                               std::int32_t number) {
  if (errors::Err err = check(ctx, "read")) return {{}, err};
  if (number < 0) return {{}, invalid("revision must not be negative")};
  auto read = storage_.ReadRevision(ctx, problemId, number);
  if (read.err) return {{}, read.err};
  models::Revision revision = std::move(read.value.first);
  if (!allowed(ctx, "read_tests")) {
    // Samples, statements and attachments only.
    const std::set<std::string>& shown = read.value.second;
    const models::RevisionContent& all = *revision.content;
    auto visible = std::make_shared<models::RevisionContent>();
    visible->groups = all.groups;
    for (const auto& t : all.tests) {
      if (t.kind == models::TestKind::Sample) visible->tests.push_back(t);
    }
    visible->statements = all.statements;
    visible->attachments = all.attachments;
    for (const auto& f : all.files) {
      if (shown.count(f.path) != 0) visible->files.push_back(f);
    }
    visible->name = all.name;
    revision.content = std::move(visible);
  }
  return {std::move(revision), nullptr};
}

errors::Err RevisionService::ActivateRevision(const Context& ctx, std::int32_t problemId,
                                              std::int32_t number) {
  if (errors::Err err = check(ctx, "update")) return err;
  if (number <= 0) return invalid("revision must be a revision's number");
  auto read = storage_.ReadRevision(ctx, problemId, number);
  if (read.err) return read.err;
  Activation activation = ActivationOf(read.value.first);
  // The problem's LaTeX statement is the shown statement's source, when it is LaTeX.
  if (const models::Statement* shown = shownStatement(*read.value.first.content);
      shown != nullptr && !package::IsMarkdown(shown->source.path)) {
    auto file = storage_.FindFile(ctx, problemId, shown->source.sha256);
    if (file.err) return file.err;
    std::string text;
    if (errors::Err err = readStored(ctx, file.value, [&text](std::string_view piece) {
          text += piece;
          return errors::Err();
        })) {
      return err;
    }
    activation.description = std::move(text);
  }
  return storage_.ActivateRevision(ctx, problemId, number, activation);
}

errors::Err RevisionService::DeleteRevision(const Context& ctx, std::int32_t problemId,
                                            std::int32_t number) {
  if (errors::Err err = check(ctx, "update")) return err;
  if (number <= 0) return invalid("revision must be a revision's number");
  if (errors::Err err = storage_.DeleteRevision(ctx, problemId, number)) return err;
  // The files only it held go now; what cannot go now goes with the next removal.
  if (auto removed = storage_.CollectGarbage(ctx); removed.err && log_ != nullptr) {
    log_->Warn("unreferenced files left for later", logging::String("error", removed.err.Text()));
  }
  return nullptr;
}

errors::Result<std::unique_ptr<transport::TestDataReader>> RevisionService::ReadFile(
    const Context& ctx, std::int32_t problemId, const std::string& sha256, std::int64_t offset) {
  if (errors::Err err = check(ctx, "read")) return {nullptr, err};
  if (!zip::IsSha256Hex(sha256)) {
    return {nullptr, invalid("sha256 must be 64 lowercase hex digits")};
  }
  if (offset < 0) return {nullptr, invalid("offset must not be negative")};
  auto file = storage_.FindFile(ctx, problemId, sha256);
  if (file.err) return {nullptr, file.err};
  if (!file.value.isPublic) {
    if (errors::Err err = check(ctx, "read_tests")) return {nullptr, err};
  }
  if (offset > file.value.size) {
    return {nullptr, invalid("offset " + std::to_string(offset) + " is past the end of the file (" +
                             std::to_string(file.value.size) + " bytes)")};
  }
  return {storage_.ReadFile(file.value, offset), nullptr};
}

}  // namespace tester::services
