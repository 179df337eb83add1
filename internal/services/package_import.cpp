// ImportPackage: a zip archive read as a Kattis or Polygon package, its files stored once by
// their SHA-256, and a revision made of it.
//
// The files are read in at most two passes over the archive, both shared by a few threads
// that each open the archive on their own. The first pass sees which files the latest
// revision holds already: a packed entry whose packed bytes are that revision's file's at its
// path (the same packed bytes unpack to the same contents), or an entry stored as it is
// whose hash that revision holds. Nothing is stored when every file is known and the files
// are the latest revision's: the import is unchanged. Otherwise the second pass stores every
// other file as it hashes it, in the import's transaction, and names the files afterwards;
// those whose hash was stored before are dropped again.
#include <map>
#include <set>

#include "internal/lib/package/archive_files.h"
#include "internal/lib/package/package.h"
#include "internal/lib/sync/parallel.h"
#include "internal/services/revision_service.h"

namespace tester::services {
namespace {

// A statement source larger than this is refused: no statement is, and the text goes to the
// Pandoc server whole.
constexpr std::int64_t kMaxStatementBytes = 8 << 20;
// Threads that read one package's files (each with the archive opened on its own).
constexpr std::size_t kReaders = 4;

// Runs work(reader, i) for every i below count, spread over archive and up to kReaders - 1
// copies reopened; stops at the first failure and gives it.
errors::Err ForEachEntry(const zip::Archive& archive, const package::Reopen& reopen,
                         std::size_t count,
                         const std::function<errors::Err(const zip::Archive&, std::size_t)>& work) {
  std::vector<const zip::Archive*> readers{&archive};
  std::vector<std::unique_ptr<zip::Archive>> reopened;
  for (std::size_t t = 1; t < std::min(kReaders, count); ++t) {
    auto reader = reopen();
    if (reader.err || reader.value->Files().size() != archive.Files().size()) break;
    reopened.push_back(std::move(reader.value));
    readers.push_back(reopened.back().get());
  }
  return sync::ForEachParallel<errors::Err>(
      count, readers.size(),
      [&](std::size_t worker, std::size_t i) { return work(*readers[worker], i); });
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

}  // namespace

// The files of the latest revision: by path, their packed digest and hash; and every hash.
struct RevisionService::KnownFiles {
  std::map<std::string, std::pair<std::string, std::string>> byPath;
  std::set<std::string> hashes;
};

errors::Result<RevisionService::KnownFiles> RevisionService::knownFiles(const Context& ctx,
                                                                        std::int32_t problemId,
                                                                        std::int32_t number) {
  auto files = storage_.StoredFiles(ctx, problemId, number);
  if (files.err) return {{}, files.err};
  KnownFiles known;
  for (auto& [path, file] : files.value) {
    known.hashes.insert(file.sha256);
    known.byPath.emplace(path, std::make_pair(std::move(file.packedSha256), std::move(file.sha256)));
  }
  return {std::move(known), nullptr};
}

errors::Err RevisionService::convertStatements(const Context& ctx, const zip::Archive& archive,
                                               models::RevisionContent& content,
                                               std::optional<std::string>& shownLatex) {
  const models::Statement* shown = shownStatement(content);
  const package::ReadFile read = package::ArchiveReader(archive, kMaxStatementBytes);
  for (models::Statement& s : content.statements) {
    auto text = read(s.source);
    if (text.err) return invalid(text.err.Text());
    const bool markdown = package::IsMarkdown(s.source.path);
    auto html = markdown ? markdown_.ConvertMarkdownToHtml5(ctx, text.value)
                         : latex_.ConvertLatexToHtml5(ctx, text.value);
    if (html.err) return errors::Wrap(html.err, s.source.path);
    s.html = std::move(html.value);
    if (&s == shown && !markdown) shownLatex = std::move(text.value);
  }
  return nullptr;
}

errors::Result<std::vector<std::pair<std::string, std::string>>> RevisionService::writeUnnamed(
    const Context& ctx, RevisionImport& import, const zip::Archive& archive,
    const package::Reopen& reopen, const std::vector<std::size_t>& entries) {
  if (errors::Err err = import.Reserve(ctx, entries.size())) return {{}, err};
  std::vector<std::pair<std::string, std::string>> written(entries.size());
  errors::Err err = ForEachEntry(
      archive, reopen, entries.size(), [&](const zip::Archive& reader, std::size_t k) -> errors::Err {
        const zip::Entry& entry = reader.Files()[entries[k]];
        errors::Err unreadable;
        auto stored = import.WriteUnnamed(ctx, k, [&](const Sink& sink) {
          return ReadEntry(reader, entry, sink, unreadable);
        });
        if (stored.err) return unreadable ? invalid(unreadable.Text()) : stored.err;
        written[k].first = std::move(stored.value.first);
        // The digest of the packed bytes, so that a later import of them need not unpack.
        if (entry.method != 0) {
          auto packed = reader.PackedDigest(entry);
          if (!packed.err) written[k].second = std::move(packed.value);
        }
        return nullptr;
      });
  if (err) return {{}, err};
  return {std::move(written), nullptr};
}

errors::Result<transport::ImportAnswer> RevisionService::ImportPackage(
    const Context& ctx, const transport::ImportHeader& header, int fd) {
  if (errors::Err err = CanImport(ctx, header)) return {{}, err};
  if (header.problemId < 0) return {{}, invalid("problem_id must not be negative")};
  const int format = static_cast<int>(header.format);
  if (format < 0 || format > 2) {
    return {{}, invalid("format " + std::to_string(format) + " is not a package format")};
  }
  auto archive = zip::Archive::Open(fd, limits_, package::kRootFiles);
  if (archive.err) return {{}, invalid(archive.err.Text())};
  const package::Reopen reopen = [&]() {
    return zip::Archive::Open(fd, limits_, package::kRootFiles);
  };
  const std::vector<zip::Entry>& entries = archive.value->Files();

  // The package as it lays out, from its paths and its few describing files.
  std::vector<models::FileRef> files;
  for (const zip::Entry& e : entries) files.push_back({e.path, "", e.size});
  auto layout = package::Read(files, header.format, package::ArchiveReader(*archive.value));
  if (layout.err) return {{}, invalid(layout.err.Text())};
  package::Layout& l = layout.value;
  if (l.content.groups.size() > models::kMaxTestGroups ||
      static_cast<std::int64_t>(l.content.tests.size()) > models::kMaxTests) {
    return {{}, invalid("a problem can have at most " + std::to_string(models::kMaxTestGroups) +
                        " test groups and " + std::to_string(models::kMaxTests) +
                        " tests; the package has " + std::to_string(l.content.groups.size()) +
                        " and " + std::to_string(l.content.tests.size()))};
  }

  // The first pass: what the latest revision holds already.
  std::optional<std::pair<std::int32_t, std::string>> latest;
  if (header.problemId != 0) {
    auto found = storage_.LatestManifest(ctx, header.problemId);
    if (found.err) return {{}, found.err};
    latest = std::move(found.value);
  }
  std::vector<std::string> packed(entries.size());
  std::vector<char> known(entries.size(), 0);
  if (latest) {
    auto previous = knownFiles(ctx, header.problemId, latest->first);
    if (previous.err) return {{}, previous.err};
    const KnownFiles& p = previous.value;
    errors::Err err = ForEachEntry(
        *archive.value, reopen, entries.size(),
        [&](const zip::Archive& reader, std::size_t i) -> errors::Err {
          const zip::Entry& entry = reader.Files()[i];
          if (entry.method != 0) {
            auto digest = reader.PackedDigest(entry);
            if (digest.err) return invalid(digest.err.Text());
            packed[i] = std::move(digest.value);
            auto it = p.byPath.find(entry.path);
            if (it != p.byPath.end() && it->second.first == packed[i]) {
              files[i].sha256 = it->second.second;
              known[i] = 1;
            }
            return nullptr;
          }
          // Stored as it is: its hash is as cheap to have as a digest of it.
          auto sha = package::HashEntry(reader, entry);
          if (sha.err) return invalid(sha.err.Text());
          if (p.hashes.count(sha.value) != 0) {
            files[i].sha256 = std::move(sha.value);
            known[i] = 1;
          }
          return nullptr;
        });
    if (err) return {{}, err};
  }
  std::vector<std::size_t> unknown;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!known[i]) unknown.push_back(i);
  }

  transport::ImportAnswer answer;
  answer.warnings = l.warnings;
  auto unchanged = [&]() -> errors::Result<transport::ImportAnswer> {
    answer.problemId = header.problemId;
    answer.revision = latest->first;
    answer.unchanged = true;
    if (header.activate) {
      if (errors::Err err = ActivateRevision(ctx, header.problemId, latest->first)) {
        return {{}, err};
      }
    }
    return {std::move(answer), nullptr};
  };
  if (latest && unknown.empty() && package::ManifestSha256(files) == latest->second) {
    return unchanged();
  }

  // Every statement converts, or nothing is stored.
  std::optional<std::string> shownLatex;
  if (errors::Err err = convertStatements(ctx, *archive.value, l.content, shownLatex)) {
    return {{}, err};
  }

  // The second pass: every other file stored as it is hashed.
  auto import = storage_.BeginImport(ctx);
  if (import.err) return {{}, import.err};
  auto written = writeUnnamed(ctx, *import.value, *archive.value, reopen, unknown);
  if (written.err) return {{}, written.err};
  for (std::size_t k = 0; k < unknown.size(); ++k) {
    files[unknown[k]].sha256 = written.value[k].first;
    if (!written.value[k].second.empty()) packed[unknown[k]] = written.value[k].second;
  }
  std::vector<std::string> knownHashes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (known[i]) knownHashes.push_back(files[i].sha256);
  }
  if (errors::Err err = import.value->NameWritten(ctx, knownHashes)) return {{}, err};
  const std::string manifest = package::ManifestSha256(files);
  // Repacked alike: the same files after all (what was written goes with the import).
  if (latest && manifest == latest->second) return unchanged();

  NewRevision n;
  n.problemId = header.problemId;
  n.activate = header.activate;
  n.publicFiles = std::move(l.publicFiles);
  std::map<std::string, std::string> byPath;
  for (std::size_t i = 0; i < files.size(); ++i) {
    byPath[files[i].path] = files[i].sha256;
    if (!packed[i].empty()) n.packedByPath[files[i].path] = packed[i];
  }
  package::FillHashes(l.content, byPath);
  models::RevisionSummary& s = n.revision.summary;
  s.message = header.message;
  s.format = l.format;
  s.manifestSha256 = manifest;
  s.timeLimit = l.timeLimit;
  s.memoryLimit = l.memoryLimit;
  for (const auto& f : files) s.size += f.size;
  n.revision.content = std::make_shared<const models::RevisionContent>(std::move(l.content));
  n.activation = ActivationOf(n.revision);
  n.activation.description = shownLatex;
  if (n.activation.name.find('\0') != std::string::npos ||
      (shownLatex && shownLatex->find('\0') != std::string::npos)) {
    return {{}, invalid("the problem's name or statement has a NUL byte")};
  }
  auto outcome = import.value->Commit(ctx, n);
  if (outcome.err) return {{}, outcome.err};
  answer.problemId = outcome.value.problemId;
  answer.revision = outcome.value.number;
  answer.unchanged = outcome.value.unchanged;
  return {std::move(answer), nullptr};
}

}  // namespace tester::services
