#include "internal/lib/package/export.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "internal/lib/package/paths.h"

namespace tester::package {
namespace {

using models::PackageFormat;
using models::ProgramRole;

// Kattis names statements by ISO 639 codes; Polygon by English names of languages.
std::string LanguageCode(const std::string& language) {
  static const std::map<std::string, std::string> kCodes = {
      {"english", "en"},   {"russian", "ru"},  {"chinese", "zh"},    {"ukrainian", "uk"},
      {"french", "fr"},    {"german", "de"},   {"spanish", "es"},    {"portuguese", "pt"},
      {"japanese", "ja"},  {"korean", "ko"},   {"polish", "pl"},     {"romanian", "ro"},
      {"italian", "it"},   {"kazakh", "kk"},   {"vietnamese", "vi"}, {"arabic", "ar"},
      {"turkish", "tr"},   {"swedish", "sv"},  {"hungarian", "hu"},  {"czech", "cs"},
      {"dutch", "nl"},     {"finnish", "fi"},  {"norwegian", "nb"},  {"danish", "da"},
      {"georgian", "ka"},  {"armenian", "hy"}, {"persian", "fa"},    {"hebrew", "he"},
      {"belarusian", "be"}, {"bulgarian", "bg"}, {"azerbaijani", "az"}, {"uzbek", "uz"},
  };
  auto it = kCodes.find(language);
  return it != kCodes.end() ? it->second : language;
}

// A path component made of safe characters only.
std::string Safe(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    out.push_back(std::isalnum(c) || c == '-' || c == '_' || c == '.' ? static_cast<char>(c) : '_');
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

// Kattis' folders of submissions for the tags other formats use.
std::string SubmissionFolder(const std::string& tag) {
  static const std::map<std::string, std::string> kFolders = {
      {"main", "accepted"},
      {"accepted", "accepted"},
      {"wrong-answer", "wrong_answer"},
      {"presentation-error", "wrong_answer"},
      {"time-limit-exceeded", "time_limit_exceeded"},
      {"time-limit-exceeded-or-accepted", "time_limit_exceeded"},
      {"time-limit-exceeded-or-memory-limit-exceeded", "time_limit_exceeded"},
      {"memory-limit-exceeded", "run_time_error"},
      {"failed", "run_time_error"},
      {"rejected", "rejected"},
  };
  auto it = kFolders.find(tag);
  if (it != kFolders.end()) return it->second;
  std::string folder = tag.empty() ? "accepted" : Safe(tag);
  std::replace(folder.begin(), folder.end(), '-', '_');
  return folder;
}

std::string Seconds(std::int32_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%d.%03d", ms / 1000, ms % 1000);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string Points(double points) {
  YAML::Emitter out;
  out << points;
  return out.c_str();
}

// Adds entries while keeping their names distinct: a name taken already gets a number.
class Entries {
 public:
  void File(std::string name, const std::string& from) { add(std::move(name), from, ""); }
  void Bytes(std::string name, std::string bytes) {
    add(std::move(name), std::nullopt, std::move(bytes));
  }
  std::vector<ExportEntry> Take() {
    std::sort(entries_.begin(), entries_.end(),
              [](const ExportEntry& a, const ExportEntry& b) { return a.name < b.name; });
    return std::move(entries_);
  }
  bool Has(const std::string& name) const { return names_.count(name) != 0; }

 private:
  void add(std::string name, std::optional<std::string> from, std::string bytes) {
    if (names_.count(name) != 0) {
      const std::string stem = WithoutExtension(name);
      const std::string ext = name.substr(stem.size());
      for (int n = 2;; ++n) {
        std::string other = stem + "_" + std::to_string(n) + ext;
        if (names_.count(other) == 0) {
          name = std::move(other);
          break;
        }
      }
    }
    names_.insert(name);
    entries_.push_back({std::move(name), std::move(from), std::move(bytes)});
  }

  std::vector<ExportEntry> entries_;
  std::set<std::string> names_;
};

// The part of a program's file path below the program itself ("a/b.cpp" for a file of the
// folder program "x/a"... the file's name for a program of one file).
std::string BelowProgram(const models::Program& p, const models::FileRef& f) {
  if (p.files.size() > 1 && StartsWith(f.path, p.name + "/")) return f.path.substr(p.name.size() + 1);
  return BaseName(f.path);
}

}  // namespace

std::vector<ExportEntry> OwnLayout(const models::Revision& revision) {
  std::vector<ExportEntry> entries;
  for (const auto& f : revision.content->files) entries.push_back({f.path, f.path, ""});
  return entries;
}

std::vector<ExportEntry> KattisLayout(const models::Revision& revision) {
  const models::RevisionContent& c = *revision.content;
  const bool fromKattis = revision.summary.format == PackageFormat::Kattis;
  Entries out;

  // Groups: scoring when a group has points or is judged test by test.
  bool scoring = false;
  for (const auto& g : c.groups) {
    if (g.points > 0 || g.strategy == models::EachTestTS) scoring = true;
  }
  bool interactive = false;
  for (const auto& p : c.programs) {
    if (p.role == ProgramRole::Interactor) interactive = true;
  }
  // The folder under data/ of each group.
  std::map<std::string, std::string> folderOf;
  auto folder = [&](const models::RevisionTest& t) {
    if (fromKattis && (StartsWith(t.name, "sample/") || StartsWith(t.name, "secret/"))) {
      return Folder(t.name);
    }
    if (t.kind == models::TestKind::Sample) return std::string("sample");
    return t.group.empty() ? std::string("secret") : "secret/" + Safe(t.group);
  };
  for (const auto& t : c.tests) {
    const std::string dir = folder(t);
    folderOf.emplace(t.group, dir);
    const std::string stem =
        fromKattis && Folder(t.name) == dir ? t.name : dir + "/" + Safe(BaseName(t.name));
    out.File("data/" + stem + ".in", t.input.path);
    if (t.answer) {
      out.File("data/" + stem + ".ans", t.answer->path);
    } else {
      out.Bytes("data/" + stem + ".ans", "");
    }
    if (!t.description.empty()) out.Bytes("data/" + stem + ".desc", t.description + "\n");
  }
  if (scoring) {
    for (const auto& g : c.groups) {
      auto it = folderOf.find(g.name);
      if (it == folderOf.end()) continue;
      YAML::Emitter y;
      y << YAML::BeginMap << YAML::Key << "scoring" << YAML::Value << YAML::BeginMap;
      y << YAML::Key << "score" << YAML::Value << Points(g.points);
      y << YAML::Key << "aggregation" << YAML::Value
        << (g.strategy == models::CompleteGroupTS ? "min" : "sum");
      y << YAML::EndMap << YAML::EndMap;
      out.Bytes("data/" + it->second + "/test_group.yaml", std::string(y.c_str()) + "\n");
    }
  }

  // problem.yaml.
  {
    // yaml-cpp writes numbers as it likes: the limits are written as text of our own.
    YAML::Emitter y;
    y << YAML::BeginMap;
    y << YAML::Key << "problem_format_version" << YAML::Value << "2025-09";
    std::map<std::string, std::string> names;  // by language code, in its order
    for (const auto& s : c.statements) {
      if (!s.name.empty()) names.emplace(Safe(LanguageCode(s.language)), s.name);
    }
    if (names.empty()) names.emplace("en", c.name);
    y << YAML::Key << "name" << YAML::Value << YAML::BeginMap;
    for (const auto& [code, name] : names) y << YAML::Key << code << YAML::Value << name;
    y << YAML::EndMap;
    y << YAML::Key << "type" << YAML::Value;
    if (interactive) {
      y << YAML::Flow << YAML::BeginSeq << (scoring ? "scoring" : "pass-fail") << "interactive"
        << YAML::EndSeq;
    } else {
      y << (scoring ? "scoring" : "pass-fail");
    }
    y << YAML::EndMap;
    std::string text = std::string(y.c_str()) + "\nlimits:\n  time_limit: " +
                       Seconds(revision.summary.timeLimit) +
                       "\n  memory: " + std::to_string(revision.summary.memoryLimit) + "\n";
    out.Bytes("problem.yaml", std::move(text));
  }

  // Statements, with the files beside each.
  for (const auto& s : c.statements) {
    const std::string ext = ExtensionOf(s.source.path) == "md" ? "md" : "tex";
    out.File("statement/problem." + Safe(LanguageCode(s.language)) + "." + ext, s.source.path);
  }
  std::set<std::string> sources;
  for (const auto& s : c.statements) sources.insert(s.source.path);
  for (const auto& s : c.statements) {
    const std::string dir = Folder(s.source.path);
    for (const auto& f : c.files) {
      if (Folder(f.path) != dir || sources.count(f.path) != 0) continue;
      const std::string ext = ExtensionOf(f.path);
      if (ext == "tex" || ext == "md" || ext == "json" || ext == "html") continue;
      const std::string name = "statement/" + Safe(BaseName(f.path));
      if (!out.Has(name)) out.File(name, f.path);
    }
  }

  // Programs. Polygon's programs include headers from files/ (testlib.h).
  std::vector<const models::FileRef*> headers;
  if (revision.summary.format == PackageFormat::Polygon) {
    for (const auto& f : c.files) {
      if (StartsWith(f.path, "files/") && (ExtensionOf(f.path) == "h" || ExtensionOf(f.path) == "hpp")) {
        headers.push_back(&f);
      }
    }
  }
  bool validatorDone = false;
  for (const auto& p : c.programs) {
    switch (p.role) {
      case ProgramRole::Checker:
      case ProgramRole::Interactor: {
        if (validatorDone) break;  // the format has one output validator
        validatorDone = true;
        for (const auto& f : p.files) out.File("output_validator/" + BelowProgram(p, f), f.path);
        for (const auto* h : headers) out.File("output_validator/" + BaseName(h->path), h->path);
        break;
      }
      case ProgramRole::InputValidator: {
        const std::string dir = "input_validators/" + Safe(BaseName(p.name));
        if (p.files.size() == 1 && headers.empty()) {
          out.File("input_validators/" + BaseName(p.files[0].path), p.files[0].path);
        } else {
          for (const auto& f : p.files) out.File(dir + "/" + BelowProgram(p, f), f.path);
          for (const auto* h : headers) out.File(dir + "/" + BaseName(h->path), h->path);
        }
        break;
      }
      case ProgramRole::Solution: {
        const std::string dir = "submissions/" + SubmissionFolder(p.tag);
        if (p.files.size() == 1) {
          out.File(dir + "/" + BaseName(p.files[0].path), p.files[0].path);
        } else {
          for (const auto& f : p.files) {
            out.File(dir + "/" + Safe(BaseName(p.name)) + "/" + BelowProgram(p, f), f.path);
          }
        }
        break;
      }
      default:
        break;
    }
  }

  for (const auto& a : c.attachments) {
    const std::string rest = StartsWith(a.path, "attachments/") ? a.path.substr(12) : BaseName(a.path);
    out.File("attachments/" + rest, a.path);
  }
  return out.Take();
}

}  // namespace tester::package
