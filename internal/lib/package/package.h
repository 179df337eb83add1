// What a problem package holds, read from its list of files: the format (Kattis or Polygon),
// the limits, the tests and their groups, the programs, the statements and the attachments,
// and warnings for what is kept but not understood. The files' bytes are not needed, only
// those of the few that describe the package (problem.yaml, the groups' YAML, problem.xml,
// tests' descriptions), which `read` gives.
//
// A package that cannot be read gives an error whose text is "path: what is wrong".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "internal/models/revision.h"

namespace tester::package {

// The files that mark a package's root.
inline const std::vector<std::string> kRootFiles = {"problem.yaml", "problem.xml"};

// The bytes of a small file of the package (at most a few MiB), by path.
using ReadFile = std::function<errors::Result<std::string>(const models::FileRef& file)>;

struct Layout {
  models::PackageFormat format = models::PackageFormat::Unspecified;
  std::int32_t timeLimit = 0;    // milliseconds
  std::int32_t memoryLimit = 0;  // MiB
  // Statements' html is left empty: converting them is the caller's work.
  models::RevisionContent content;
  // Files that a caller who may read the problem but not its tests may see: samples,
  // statements, attachments.
  std::set<std::string> publicFiles;
  std::vector<std::string> warnings;  // "path: what"
};

// files: every file of the package, in path order. format: Unspecified to detect it from
// problem.xml (Polygon) or problem.yaml (Kattis).
errors::Result<Layout> Read(const std::vector<models::FileRef>& files,
                            models::PackageFormat format, const ReadFile& read);

// Sets the hash of every file that content refers to (tests, programs, statements,
// attachments, files) from sha256ByPath.
void FillHashes(models::RevisionContent& content,
                const std::map<std::string, std::string>& sha256ByPath);

// Lowercase hex SHA-256 over the "path\0sha256\n" lines of files sorted by path.
std::string ManifestSha256(std::vector<models::FileRef> files);

// For the formats' readers.
errors::Result<Layout> ReadKattis(const std::vector<models::FileRef>& files, const ReadFile& read);
errors::Result<Layout> ReadPolygon(const std::vector<models::FileRef>& files,
                                   const ReadFile& read);
// The language a source file is written in, from its extension ("cpp", "python3"); "" for
// none known.
std::string LanguageOf(const std::string& path);
// Whether the statement source at path is Markdown (else LaTeX).
bool IsMarkdown(const std::string& path);

}  // namespace tester::package
