#include "internal/lib/package/package.h"

#include <algorithm>
#include <map>

#include "internal/lib/package/paths.h"
#include "internal/lib/zip/sha256.h"

namespace tester::package {
namespace {

const models::FileRef* Find(const std::vector<models::FileRef>& files, const std::string& path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const models::FileRef& f, const std::string& p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

errors::Result<Layout> Read(const std::vector<models::FileRef>& files,
                            models::PackageFormat format, const ReadFile& read) {
  const bool xml = Find(files, "problem.xml") != nullptr;
  const bool yaml = Find(files, "problem.yaml") != nullptr;
  if (format == models::PackageFormat::Unspecified) {
    if (yaml) {
      format = models::PackageFormat::Kattis;
    } else if (xml) {
      format = models::PackageFormat::Polygon;
    } else {
      return {{}, errors::New("problem.yaml: the package has neither problem.yaml (Kattis) nor "
                              "problem.xml (Polygon) at its root")};
    }
  }
  errors::Result<Layout> layout;
  if (format == models::PackageFormat::Kattis) {
    if (!yaml) return {{}, errors::New("problem.yaml: missing: the package is not a Kattis package")};
    layout = ReadKattis(files, read);
    if (!layout.err && xml) {
      layout.value.warnings.push_back("problem.xml: kept, not understood in a Kattis package");
    }
  } else if (format == models::PackageFormat::Polygon) {
    if (!xml) return {{}, errors::New("problem.xml: missing: the package is not a Polygon package")};
    layout = ReadPolygon(files, read);
  } else {
    return {{}, errors::New("the package format " +
                            std::to_string(static_cast<int>(format)) + " is not known")};
  }
  if (layout.err) return layout;
  layout.value.format = format;
  layout.value.content.files = files;
  std::sort(layout.value.content.statements.begin(), layout.value.content.statements.end(),
            [](const models::Statement& a, const models::Statement& b) {
              return a.language < b.language;
            });
  std::sort(layout.value.content.programs.begin(), layout.value.content.programs.end(),
            [](const models::Program& a, const models::Program& b) {
              return std::tie(a.role, a.name) < std::tie(b.role, b.name);
            });
  return layout;
}

void FillHashes(models::RevisionContent& c, const std::map<std::string, std::string>& sha256ByPath) {
  auto fill = [&](models::FileRef& f) {
    if (auto it = sha256ByPath.find(f.path); it != sha256ByPath.end()) f.sha256 = it->second;
  };
  for (auto& t : c.tests) {
    fill(t.input);
    if (t.answer) fill(*t.answer);
  }
  for (auto& p : c.programs) {
    for (auto& f : p.files) fill(f);
  }
  for (auto& s : c.statements) fill(s.source);
  for (auto& f : c.attachments) fill(f);
  for (auto& f : c.files) fill(f);
}

std::string ManifestSha256(std::vector<models::FileRef> files) {
  std::sort(files.begin(), files.end(),
            [](const models::FileRef& a, const models::FileRef& b) { return a.path < b.path; });
  zip::Sha256 hash;
  for (const models::FileRef& f : files) {
    hash.Update(f.path);
    hash.Update(std::string_view("\0", 1));
    hash.Update(f.sha256);
    hash.Update("\n");
  }
  return hash.Hex();
}

std::string LanguageOf(const std::string& path) {
  static const std::map<std::string, std::string> kByExtension = {
      {"c", "c"},          {"cc", "cpp"},        {"cpp", "cpp"},      {"cxx", "cpp"},
      {"c++", "cpp"},      {"py", "python3"},    {"java", "java"},    {"kt", "kotlin"},
      {"rs", "rust"},      {"go", "go"},         {"cs", "csharp"},    {"hs", "haskell"},
      {"rb", "ruby"},      {"js", "javascript"}, {"php", "php"},      {"ml", "ocaml"},
      {"scala", "scala"},  {"pl", "prolog"},     {"lisp", "lisp"},    {"pas", "pascal"},
      {"ctd", "checktestdata"}, {"viva", "viva"}, {"sh", "bash"},     {"lua", "lua"},
      {"swift", "swift"},  {"f90", "fortran"},   {"d", "d"},          {"ts", "typescript"},
  };
  auto it = kByExtension.find(ExtensionOf(path));
  return it != kByExtension.end() ? it->second : "";
}

bool IsMarkdown(const std::string& path) { return ExtensionOf(path) == "md"; }

}  // namespace tester::package
