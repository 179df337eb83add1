#include "internal/services/revision_service.h"

#include <any>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/lib/package/archive_files.h"
#include "internal/lib/package/package.h"
#include "internal/lib/zip/sha256.h"
#include "internal/models/call_user.h"

namespace tester::services {
namespace {

// A statement source larger than this is refused: no statement is, and the text goes to the
// Pandoc server whole.
constexpr std::int64_t kMaxStatementBytes = 8 << 20;
// Threads that hash one package's files, and that unpack its new files for storage.
constexpr int kHashThreads = 4;
constexpr int kWriteThreads = 4;

const models::User* CallerOf(const Context& ctx) {
  const std::any* value = ctx.Value(models::CallUserKey);
  if (value == nullptr) return nullptr;
  const auto* user = std::any_cast<models::UserRef>(value);
  return user == nullptr ? nullptr : user->get();
}

errors::Err Invalid(const std::string& text) {
  return errors::ServiceError(nullptr, errors::ErrValidationFailed, text);
}

// Reads entry into sink and gives what Read gives; a failure of the archive's own (the entry
// does not unpack), not of the sink, also goes to unreadable.
errors::Err ReadEntry(const zip::Archive& reader, const zip::Entry& entry, const Sink& sink,
                      errors::Err& unreadable) {
  bool sinkFailed = false;
  errors::Err err = reader.Read(entry, [&](std::string_view piece) {
    errors::Err e = sink(piece);
    if (e) sinkFailed = true;
    return e;
  });
  if (err && !sinkFailed) unreadable = err;
  return err;
}

// The statement a problem shows: English when there is one, else the first by language.
const models::Statement* ShownStatement(const models::RevisionContent& content) {
  for (const auto& s : content.statements) {
    if (s.language == "en" || s.language == "english") return &s;
  }
  return content.statements.empty() ? nullptr : &content.statements.front();
}

}  // namespace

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
  const models::User* user = CallerOf(ctx);
  return user != nullptr && permissions_.Allowed(ctx, *user, action);
}

errors::Err RevisionService::check(const Context& ctx, std::string_view action) {
  if (allowed(ctx, action)) return nullptr;
  return errors::ServiceError(nullptr, errors::ErrNoPermission, "permission denied");
}

Activation RevisionService::ActivationOf(const models::Revision& revision) {
  Activation a;
  const models::Statement* shown = ShownStatement(revision.content);
  a.name = shown != nullptr && !shown->name.empty() ? shown->name : revision.content.name;
  if (shown != nullptr) a.html = shown->html;
  a.timeLimit = revision.summary.timeLimit;
  a.memoryLimit = revision.summary.memoryLimit;
  for (const auto& g : revision.content.groups) a.groups.push_back({g.strategy, g.testAmount});
  return a;
}

errors::Err RevisionService::CanImport(const Context& ctx, const transport::ImportHeader& header) {
  if (errors::Err err = storage_.MissingTables()) return err;
  return check(ctx, header.problemId == 0 ? "create" : "update");
}

errors::Result<transport::ImportAnswer> RevisionService::ImportPackage(
    const Context& ctx, const transport::ImportHeader& header, int fd) {
  if (errors::Err err = CanImport(ctx, header)) return {{}, err};
  if (header.problemId < 0) return {{}, Invalid("problem_id must not be negative")};
  const int format = static_cast<int>(header.format);
  if (format < 0 || format > 2) {
    return {{}, Invalid("format " + std::to_string(format) + " is not a package format")};
  }

  auto archive = zip::Archive::Open(fd, limits_, package::kRootFiles);
  if (archive.err) return {{}, Invalid(archive.err.Text())};
  const package::Reopen reopen = [&]() {
    return zip::Archive::Open(fd, limits_, package::kRootFiles);
  };
  // A problem's first revision stores nearly every file it has: each is hashed as it is
  // stored, in one reading. A later one first hashes them all, to store only those that
  // changed.
  std::optional<std::pair<std::int32_t, std::string>> latest;
  if (header.problemId != 0) {
    auto found = storage_.LatestManifest(ctx, header.problemId);
    if (found.err) return {{}, found.err};
    latest = std::move(found.value);
  }
  const bool first = !latest;
  std::vector<models::FileRef> files;
  std::map<std::string, std::string> packedByPath;
  if (first) {
    for (const zip::Entry& e : archive.value->Files()) files.push_back({e.path, "", e.size});
  } else {
    // Reading the files is most of such an import's work: a few threads share it, and a
    // file packed as the latest revision's file at its path was is not unpacked again.
    auto known = storage_.PackedFiles(ctx, header.problemId, latest->first);
    if (known.err) return {{}, known.err};
    const auto& previous = known.value;
    auto hashed = package::HashFiles(
        *archive.value, reopen, kHashThreads,
        [&previous](const std::string& path, const std::string& packed) -> std::optional<std::string> {
          auto it = previous.find(path);
          if (it == previous.end() || it->second.first != packed) return std::nullopt;
          return it->second.second;
        });
    if (hashed.err) return {{}, Invalid(hashed.err.Text())};
    files = std::move(hashed.value.files);
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!hashed.value.packed[i].empty()) packedByPath[files[i].path] = hashed.value.packed[i];
    }
  }
  const package::ReadFile read = package::ArchiveReader(*archive.value);
  auto layout = package::Read(files, header.format, read);
  if (layout.err) return {{}, Invalid(layout.err.Text())};
  package::Layout& l = layout.value;
  if (l.content.groups.size() > models::kMaxTestGroups ||
      static_cast<std::int64_t>(l.content.tests.size()) > models::kMaxTests) {
    return {{}, Invalid("a problem can have at most " + std::to_string(models::kMaxTestGroups) +
                        " test groups and " + std::to_string(models::kMaxTests) +
                        " tests; the package has " + std::to_string(l.content.groups.size()) +
                        " and " + std::to_string(l.content.tests.size()))};
  }

  transport::ImportAnswer answer;
  answer.warnings = l.warnings;
  std::string manifest;
  if (!first) {
    manifest = package::ManifestSha256(files);
    if (latest->second == manifest) {
      answer.problemId = header.problemId;
      answer.revision = latest->first;
      answer.unchanged = true;
      if (header.activate) {
        if (errors::Err err = ActivateRevision(ctx, header.problemId, latest->first)) {
          return {{}, err};
        }
      }
      return {std::move(answer), nullptr};
    }
  }

  // Every statement converts, or nothing is stored.
  std::optional<std::string> shownLatex;
  const models::Statement* shown = ShownStatement(l.content);
  for (models::Statement& s : l.content.statements) {
    auto text = package::ArchiveReader(*archive.value, kMaxStatementBytes)(s.source);
    if (text.err) return {{}, Invalid(text.err.Text())};
    const bool markdown = package::IsMarkdown(s.source.path);
    auto html = markdown ? markdown_.ConvertMarkdownToHtml5(ctx, text.value)
                         : latex_.ConvertLatexToHtml5(ctx, text.value);
    if (html.err) return {{}, errors::Wrap(html.err, s.source.path)};
    s.html = std::move(html.value);
    if (&s == shown && !markdown) shownLatex = std::move(text.value);
  }

  NewRevision n;
  n.problemId = header.problemId;
  n.activate = header.activate;
  n.publicFiles = std::move(l.publicFiles);
  n.packedByPath = std::move(packedByPath);
  models::RevisionSummary& s = n.revision.summary;
  s.message = header.message;
  s.format = l.format;
  s.manifestSha256 = manifest;  // filled below for a first revision
  s.timeLimit = l.timeLimit;
  s.memoryLimit = l.memoryLimit;
  for (const auto& f : files) s.size += f.size;
  n.revision.content = std::move(l.content);
  n.activation = ActivationOf(n.revision);
  n.activation.description = shownLatex;
  if (n.activation.name.find('\0') != std::string::npos ||
      (shownLatex && shownLatex->find('\0') != std::string::npos)) {
    return {{}, Invalid("the problem's name or statement has a NUL byte")};
  }

  auto import = storage_.BeginImport(ctx);
  if (import.err) return {{}, import.err};
  if (first) {
    auto hashes = writeUnnamed(ctx, *import.value, *archive.value, reopen);
    if (hashes.err) return {{}, hashes.err};
    std::map<std::string, std::string> byPath;
    for (std::size_t i = 0; i < files.size(); ++i) {
      files[i].sha256 = hashes.value[i].first;
      byPath[files[i].path] = hashes.value[i].first;
      if (!hashes.value[i].second.empty()) n.packedByPath[files[i].path] = hashes.value[i].second;
    }
    package::FillHashes(n.revision.content, byPath);
    n.revision.summary.manifestSha256 = package::ManifestSha256(files);
  } else {
    auto missing = import.value->Claim(ctx, files);
    if (missing.err) return {{}, missing.err};
    if (errors::Err err = writeFiles(ctx, *import.value, *archive.value, reopen, files,
                                     missing.value)) {
      return {{}, err};
    }
  }
  auto outcome = import.value->Commit(ctx, n);
  if (outcome.err) return {{}, outcome.err};
  answer.problemId = outcome.value.problemId;
  answer.revision = outcome.value.number;
  answer.unchanged = outcome.value.unchanged;
  return {std::move(answer), nullptr};
}

errors::Result<std::vector<std::pair<std::string, std::string>>> RevisionService::writeUnnamed(
    const Context& ctx, RevisionImport& import, const zip::Archive& archive,
    const package::Reopen& reopen) {
  const std::vector<zip::Entry>& entries = archive.Files();
  if (errors::Err err = import.Reserve(ctx, entries.size())) return {{}, err};
  std::vector<std::pair<std::string, std::string>> hashes(entries.size());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  errors::Err failed;  // guarded by mu
  auto work = [&](const zip::Archive& reader) {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      errors::Err unreadable;
      auto written = import.WriteUnnamed(ctx, i, [&](const Sink& sink) {
        return ReadEntry(reader, reader.Files()[i], sink, unreadable);
      });
      if (written.err) {
        std::lock_guard lock(mu);
        if (!failed) failed = unreadable ? Invalid(unreadable.Text()) : written.err;
        next = entries.size();
        return;
      }
      hashes[i].first = std::move(written.value.first);
      // The digest of the packed bytes, so that a later import of them need not unpack.
      if (reader.Files()[i].method != 0) {
        auto packed = reader.PackedDigest(reader.Files()[i]);
        if (!packed.err) hashes[i].second = std::move(packed.value);
      }
    }
  };
  runOnReaders(archive, reopen, entries.size(), work);
  if (failed) return {{}, failed};
  if (errors::Err err = import.NameWritten(ctx)) return {{}, err};
  return {std::move(hashes), nullptr};
}

void RevisionService::runOnReaders(const zip::Archive& archive, const package::Reopen& reopen,
                                   std::size_t items,
                                   const std::function<void(const zip::Archive&)>& work) {
  // Unpacking is the writers' work: a few share it, each with the archive opened on its own.
  std::vector<std::unique_ptr<zip::Archive>> readers;
  std::vector<std::thread> helpers;
  const int wanted = std::min<int>(kWriteThreads, static_cast<int>(items)) - 1;
  for (int t = 0; t < wanted; ++t) {
    auto reader = reopen();
    if (reader.err || reader.value->Files().size() != archive.Files().size()) break;
    readers.push_back(std::move(reader.value));
  }
  for (const auto& reader : readers) {
    try {
      helpers.emplace_back([&work, r = reader.get()] { work(*r); });
    } catch (const std::exception&) {
      break;
    }
  }
  work(archive);
  for (std::thread& t : helpers) t.join();
}

errors::Err RevisionService::writeFiles(const Context& ctx, RevisionImport& import,
                                        const zip::Archive& archive, const package::Reopen& reopen,
                                        const std::vector<models::FileRef>& files,
                                        const std::vector<std::string>& missing) {
  std::map<std::string, std::size_t> indexOf;  // the first file of each hash
  for (std::size_t i = 0; i < files.size(); ++i) indexOf.emplace(files[i].sha256, i);
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  errors::Err failed;  // guarded by mu
  // Writes missing files, taking them one after another, until none is left or one failed.
  auto work = [&](const zip::Archive& reader) {
    for (std::size_t k = next++; k < missing.size(); k = next++) {
      const zip::Entry& entry = reader.Files()[indexOf.at(missing[k])];
      errors::Err unreadable;
      errors::Err err = import.Write(ctx, missing[k], [&](const Sink& sink) {
        return ReadEntry(reader, entry, sink, unreadable);
      });
      if (err) {
        std::lock_guard lock(mu);
        if (!failed) failed = unreadable ? Invalid(unreadable.Text()) : err;
        next = missing.size();
        return;
      }
    }
  };
  runOnReaders(archive, reopen, missing.size(), work);
  return failed;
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
  if (number < 0) return {{}, Invalid("revision must not be negative")};
  auto read = storage_.ReadRevision(ctx, problemId, number);
  if (read.err) return {{}, read.err};
  models::Revision revision = std::move(read.value.first);
  if (!allowed(ctx, "read_tests")) {
    // Samples, statements and attachments only.
    const std::set<std::string>& shown = read.value.second;
    std::vector<models::RevisionTest> samples;
    for (auto& t : revision.content.tests) {
      if (t.kind == models::TestKind::Sample) samples.push_back(std::move(t));
    }
    revision.content.tests = std::move(samples);
    revision.content.programs.clear();
    std::vector<models::FileRef> files;
    for (auto& f : revision.content.files) {
      if (shown.count(f.path) != 0) files.push_back(std::move(f));
    }
    revision.content.files = std::move(files);
  }
  return {std::move(revision), nullptr};
}

errors::Err RevisionService::ActivateRevision(const Context& ctx, std::int32_t problemId,
                                              std::int32_t number) {
  if (errors::Err err = check(ctx, "update")) return err;
  if (number <= 0) return Invalid("revision must be a revision's number");
  auto read = storage_.ReadRevision(ctx, problemId, number);
  if (read.err) return read.err;
  Activation activation = ActivationOf(read.value.first);
  // The problem's LaTeX statement is the shown statement's source, when it is LaTeX.
  if (const models::Statement* shown = ShownStatement(read.value.first.content);
      shown != nullptr && !package::IsMarkdown(shown->source.path)) {
    auto file = storage_.FindFile(ctx, problemId, shown->source.sha256);
    if (file.err) return file.err;
    auto reader = storage_.ReadFile(file.value, 0);
    std::string text;
    for (;;) {
      auto piece = reader->Next(ctx);
      if (piece.err) return piece.err;
      if (!piece.value) break;
      text += *piece.value;
    }
    activation.description = std::move(text);
  }
  return storage_.ActivateRevision(ctx, problemId, number, activation);
}

errors::Err RevisionService::DeleteRevision(const Context& ctx, std::int32_t problemId,
                                            std::int32_t number) {
  if (errors::Err err = check(ctx, "update")) return err;
  if (number <= 0) return Invalid("revision must be a revision's number");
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
    return {nullptr, Invalid("sha256 must be 64 lowercase hex digits")};
  }
  if (offset < 0) return {nullptr, Invalid("offset must not be negative")};
  auto file = storage_.FindFile(ctx, problemId, sha256);
  if (file.err) return {nullptr, file.err};
  if (!file.value.isPublic) {
    if (errors::Err err = check(ctx, "read_tests")) return {nullptr, err};
  }
  if (offset > file.value.size) {
    return {nullptr, Invalid("offset " + std::to_string(offset) + " is past the end of the file (" +
                             std::to_string(file.value.size) + " bytes)")};
  }
  return {storage_.ReadFile(file.value, offset), nullptr};
}

}  // namespace tester::services
