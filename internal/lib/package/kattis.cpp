// The Kattis (ICPC) problem package: legacy, 2023-07 and 2025-09.
//
// problem.yaml gives the names, the type and the limits; data/sample and data/secret hold
// the tests (a .in with its .ans, a .desc for its description), each folder a group whose
// scoring comes from its test_group.yaml (2025-09) or testdata.yaml (earlier), settings
// inherited from the folders above it; output_validator(s)/, input_validators/ and
// submissions/<tag>/ hold the programs; statement/ (problem_statement/ in legacy
// packages) the statements problem.<language>.tex or .md; attachments/ the files given to
// contestants.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "internal/lib/package/package.h"
#include "internal/lib/package/paths.h"

namespace tester::package {
namespace {

using models::FileRef;

errors::Result<YAML::Node> ParseYaml(const FileRef& file, const ReadFile& read) {
  auto text = read(file);
  if (text.err) return {{}, text.err};
  try {
    YAML::Node node = YAML::Load(text.value);
    return {node, nullptr};
  } catch (const YAML::Exception& e) {
    return {{}, errors::New(file.path + ": line " + std::to_string(e.mark.line + 1) +
                            ": the YAML does not parse: " + e.msg)};
  }
}

// A scalar of a map, or nullopt when absent or not a scalar.
std::optional<std::string> Scalar(const YAML::Node& map, const char* key) {
  if (!map || !map.IsMap()) return std::nullopt;
  const YAML::Node value = map[key];
  if (!value || !value.IsScalar()) return std::nullopt;
  return value.Scalar();
}

std::optional<double> Number(const std::string& text) {
  try {
    std::size_t used = 0;
    const double v = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A group's scoring, as far as its folder and those above it say.
struct Scoring {
  std::optional<bool> min;      // aggregation: min (else sum)
  std::optional<double> points;
};

// Reads one folder's test_group.yaml or testdata.yaml over what it inherits.
errors::Result<Scoring> ReadScoring(const FileRef& file, const ReadFile& read, Scoring inherited,
                                    bool ownPointsOnly, std::vector<std::string>& warnings) {
  auto node = ParseYaml(file, read);
  if (node.err) return {{}, node.err};
  Scoring s = inherited;
  if (ownPointsOnly) s.points.reset();
  const YAML::Node& y = node.value;
  if (!y || y.IsNull()) return {s, nullptr};
  if (!y.IsMap()) return {{}, errors::New(file.path + ": must be a map of settings")};
  auto aggregation = [&](const std::string& value) -> errors::Err {
    if (value == "min") {
      s.min = true;
    } else if (value == "sum") {
      s.min = false;
    } else {
      return errors::New(file.path + ": aggregation must be min or sum, not \"" + value + "\"");
    }
    return nullptr;
  };
  auto points = [&](const std::string& value) -> errors::Err {
    if (value == "unbounded") return nullptr;
    auto v = Number(value);
    if (!v || *v < 0) {
      return errors::New(file.path + ": score must be a number of points, not \"" + value + "\"");
    }
    s.points = *v;
    return nullptr;
  };
  if (const YAML::Node scoring = y["scoring"]; scoring && scoring.IsMap()) {
    if (auto v = Scalar(scoring, "aggregation")) {
      if (errors::Err err = aggregation(*v)) return {{}, err};
    }
    if (auto v = Scalar(scoring, "score")) {
      if (errors::Err err = points(*v)) return {{}, err};
    }
  }
  if (auto v = Scalar(y, "aggregation")) {
    if (errors::Err err = aggregation(*v)) return {{}, err};
  }
  if (auto v = Scalar(y, "score")) {
    if (errors::Err err = points(*v)) return {{}, err};
  }
  // Earlier versions: the grader's flags and the group's range of scores.
  if (auto flags = Scalar(y, "grader_flags")) {
    std::string words = " " + *flags + " ";
    if (words.find(" min ") != std::string::npos) s.min = true;
    if (words.find(" sum ") != std::string::npos) s.min = false;
  }
  if (auto range = Scalar(y, "range")) {
    const std::size_t space = range->find_last_of(" \t");
    auto top = Number(space == std::string::npos ? *range : range->substr(space + 1));
    if (!top) {
      warnings.push_back(file.path + ": range \"" + *range + "\" is not understood");
    } else if (std::isfinite(*top)) {
      s.points = std::max(0.0, *top);
    }
  }
  return {s, nullptr};
}

bool IsFolderOf(const std::string& path, const std::string& folder) {
  return StartsWith(path, folder + "/");
}

// The programs in root: each file or folder right below it is one (the folder's files
// together), unless whole, when root itself is one program.
void AddPrograms(const std::vector<FileRef>& files, const std::string& root,
                 models::ProgramRole role, const std::string& tag, bool whole,
                 std::vector<models::Program>& programs) {
  std::map<std::string, models::Program> byName;
  for (const FileRef& f : files) {
    if (!IsFolderOf(f.path, root)) continue;
    const std::string rest = f.path.substr(root.size() + 1);
    const std::size_t slash = rest.find('/');
    std::string name;
    if (whole) {
      name = root;
    } else if (slash == std::string::npos) {
      name = WithoutExtension(f.path);
    } else {
      name = root + "/" + rest.substr(0, slash);
    }
    models::Program& p = byName[name];
    p.role = role;
    p.name = name;
    p.tag = tag;
    p.files.push_back(f);
  }
  for (auto& [name, p] : byName) {
    for (const FileRef& f : p.files) {
      const std::string language = LanguageOf(f.path);
      if (!language.empty()) {
        p.language = language;
        break;
      }
    }
    programs.push_back(std::move(p));
  }
}

struct TestFiles {
  const FileRef* in = nullptr;
  const FileRef* ans = nullptr;
  const FileRef* desc = nullptr;
};

// yaml-cpp throws where a node is not of the kind asked for.
errors::Result<Layout> ReadKattisOrThrow(const std::vector<FileRef>& files, const ReadFile& read) {
  Layout layout;
  std::map<std::string, const FileRef*> byPath;
  for (const FileRef& f : files) byPath[f.path] = &f;

  auto yaml = ParseYaml(*byPath.at("problem.yaml"), read);
  if (yaml.err) return {{}, yaml.err};
  const YAML::Node& problem = yaml.value;
  if (problem && !problem.IsNull() && !problem.IsMap()) {
    return {{}, errors::New("problem.yaml: must be a map of settings")};
  }
  const std::string version = Scalar(problem, "problem_format_version").value_or("legacy");
  const bool legacy = version == "legacy";
  if (!legacy && !StartsWith(version, "2023-07") && !StartsWith(version, "2025-09")) {
    layout.warnings.push_back("problem.yaml: problem_format_version \"" + version +
                              "\" is not known: read as 2025-09");
  }
  const bool groupYamlOwnPoints = !legacy && !StartsWith(version, "2023-07");

  // Type: pass-fail unless it says scoring; interactive from the type or legacy validation.
  bool scoring = false;
  bool interactive = false;
  auto noteType = [&](const std::string& word) {
    if (word == "scoring") scoring = true;
    if (word == "interactive") interactive = true;
  };
  if (problem.IsMap() && problem["type"]) {
    const YAML::Node type = problem["type"];
    if (type.IsSequence()) {
      for (const YAML::Node& t : type) {
        if (t.IsScalar()) noteType(t.Scalar());
      }
    } else if (type.IsScalar()) {
      std::string words = type.Scalar();
      std::size_t start = 0;
      while (start < words.size()) {
        std::size_t end = words.find_first_of(" \t", start);
        if (end == std::string::npos) end = words.size();
        noteType(words.substr(start, end - start));
        start = end + 1;
      }
    }
  }
  if (auto validation = Scalar(problem, "validation")) {
    if (validation->find("interactive") != std::string::npos) interactive = true;
    if (validation->find("score") != std::string::npos) scoring = true;
  }

  // Names: one text, or one per language.
  std::map<std::string, std::string> names;
  if (problem.IsMap() && problem["name"]) {
    const YAML::Node name = problem["name"];
    if (name.IsScalar()) {
      layout.content.name = name.Scalar();
    } else if (name.IsMap()) {
      for (const auto& entry : name) {
        if (entry.first.IsScalar() && entry.second.IsScalar()) {
          names[entry.first.Scalar()] = entry.second.Scalar();
        }
      }
    }
  }

  // Limits.
  const YAML::Node limits = problem.IsMap() ? problem["limits"] : YAML::Node();
  if (auto t = Scalar(limits, "time_limit")) {
    auto seconds = Number(*t);
    if (!seconds || *seconds < 0 || *seconds * 1000 > 2147483647.0) {
      return {{}, errors::New("problem.yaml: limits.time_limit must be a number of seconds, not \"" +
                              *t + "\"")};
    }
    layout.timeLimit = static_cast<std::int32_t>(std::llround(*seconds * 1000));
  } else {
    layout.warnings.push_back(
        "problem.yaml: no limits.time_limit: the time limit is 0 (the format derives it from "
        "the submissions' running times, which this service does not run)");
  }
  layout.memoryLimit = 2048;
  if (auto m = Scalar(limits, "memory")) {
    auto mib = Number(*m);
    if (!mib || *mib <= 0 || *mib != std::floor(*mib) || *mib > 2147483647.0) {
      return {{}, errors::New("problem.yaml: limits.memory must be a whole number of MiB, not \"" +
                              *m + "\"")};
    }
    layout.memoryLimit = static_cast<std::int32_t>(*mib);
  }

  // Tests: under data/sample and data/secret, by their path without extension.
  std::map<std::string, TestFiles> tests;
  for (const FileRef& f : files) {
    if (!StartsWith(f.path, "data/")) continue;
    const std::string name = WithoutExtension(f.path.substr(5));
    const std::string ext = ExtensionOf(f.path);
    const std::string base = BaseName(f.path);
    if (base == "test_group.yaml" || base == "testdata.yaml") continue;
    const bool inTests = StartsWith(name, "sample/") || StartsWith(name, "secret/");
    if (inTests && ext == "in") {
      tests[name].in = &f;
    } else if (inTests && ext == "ans") {
      tests[name].ans = &f;
    } else if (inTests && ext == "desc") {
      tests[name].desc = &f;
    } else if (inTests && (ext == "hint" || ext == "yaml" || ext == "png" || ext == "jpg" ||
                           ext == "jpeg" || ext == "svg")) {
      // Kept beside the test.
    } else if (inTests && ext == "interaction") {
      layout.warnings.push_back(f.path + ": kept, not a test: this service does not run "
                                "interaction samples");
    } else {
      layout.warnings.push_back(f.path + ": kept, not understood");
    }
    if (StartsWith(f.path, "data/sample/")) layout.publicFiles.insert(f.path);
  }
  std::vector<std::pair<std::vector<std::string>, std::string>> order;
  for (const auto& [name, t] : tests) {
    if (t.in == nullptr) {
      if (t.ans != nullptr) {
        layout.warnings.push_back(t.ans->path + ": kept, not a test: an answer without its input");
      }
      continue;
    }
    if (t.ans == nullptr) {
      return {{}, errors::New(t.in->path + ": the test has no answer (data/" + name + ".ans)")};
    }
    order.push_back({Components(name), name});
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const bool sampleA = a.first.front() == "sample";
    const bool sampleB = b.first.front() == "sample";
    if (sampleA != sampleB) return sampleA;
    return a.first < b.first;
  });

  // Each folder's scoring, read once, over its parent's.
  std::map<std::string, Scoring> scorings;
  std::function<errors::Result<Scoring>(const std::string&)> scoringOf =
      [&](const std::string& folder) -> errors::Result<Scoring> {
    if (auto it = scorings.find(folder); it != scorings.end()) return {it->second, nullptr};
    Scoring inherited;
    if (folder != "data") {
      auto parent = scoringOf(Folder(folder));
      if (parent.err) return parent;
      inherited = parent.value;
    }
    Scoring s = inherited;
    const std::string groupYaml = folder + "/test_group.yaml";
    const std::string legacyYaml = folder + "/testdata.yaml";
    const bool hasGroup = byPath.count(groupYaml) != 0;
    const bool hasLegacy = byPath.count(legacyYaml) != 0;
    if (hasGroup && hasLegacy) {
      layout.warnings.push_back(legacyYaml + ": kept, not read: " + groupYaml + " says the same");
    }
    if (hasGroup || hasLegacy) {
      auto read1 = ReadScoring(*byPath.at(hasGroup ? groupYaml : legacyYaml), read, inherited,
                               hasGroup && groupYamlOwnPoints, layout.warnings);
      if (read1.err) return read1;
      s = read1.value;
    } else if (groupYamlOwnPoints) {
      s.points.reset();
    }
    scorings[folder] = s;
    return {s, nullptr};
  };

  std::map<std::string, std::size_t> groupIndex;
  for (const auto& [parts, name] : order) {
    const TestFiles& t = tests.at(name);
    models::RevisionTest test;
    test.name = name;
    test.kind = parts.front() == "sample" ? models::TestKind::Sample : models::TestKind::Secret;
    test.group = Folder(name);
    test.input = *t.in;
    test.answer = *t.ans;
    if (t.desc != nullptr) {
      auto desc = read(*t.desc);
      if (desc.err) return {{}, desc.err};
      std::string text = desc.value;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
      }
      test.description = text;
    }
    auto [it, added] = groupIndex.try_emplace(test.group, layout.content.groups.size());
    if (added) {
      models::RevisionGroup group;
      group.name = test.group;
      if (scoring) {
        auto s = scoringOf("data/" + test.group);
        if (s.err) return {{}, s.err};
        group.strategy = s.value.min.value_or(false) ? models::CompleteGroupTS : models::EachTestTS;
        group.points = s.value.points.value_or(0);
      } else {
        group.strategy = models::CompleteGroupTS;
      }
      layout.content.groups.push_back(group);
    }
    ++layout.content.groups[it->second].testAmount;
    layout.content.tests.push_back(std::move(test));
  }

  // Programs.
  const models::ProgramRole checker =
      interactive ? models::ProgramRole::Interactor : models::ProgramRole::Checker;
  AddPrograms(files, "output_validators", checker, "", false, layout.content.programs);
  {
    // 2023-07 and later: one output validator, the folder itself, or the one folder in it.
    std::set<std::string> children;
    for (const FileRef& f : files) {
      if (!IsFolderOf(f.path, "output_validator")) continue;
      const std::string rest = f.path.substr(std::string("output_validator/").size());
      const std::size_t slash = rest.find('/');
      children.insert(slash == std::string::npos ? "file:" + rest : rest.substr(0, slash));
    }
    if (children.size() == 1 && !StartsWith(*children.begin(), "file:")) {
      AddPrograms(files, "output_validator/" + *children.begin(), checker, "", true,
                  layout.content.programs);
    } else if (!children.empty()) {
      AddPrograms(files, "output_validator", checker, "", true, layout.content.programs);
    }
  }
  AddPrograms(files, "input_validators", models::ProgramRole::InputValidator, "", false,
              layout.content.programs);
  AddPrograms(files, "input_format_validators", models::ProgramRole::InputValidator, "", false,
              layout.content.programs);
  std::set<std::string> tags;
  for (const FileRef& f : files) {
    if (!StartsWith(f.path, "submissions/")) continue;
    const std::string rest = f.path.substr(std::string("submissions/").size());
    if (rest.find('/') == std::string::npos) {
      layout.warnings.push_back(f.path + ": kept, not understood");
      continue;
    }
    tags.insert(rest.substr(0, rest.find('/')));
  }
  for (const std::string& tag : tags) {
    AddPrograms(files, "submissions/" + tag, models::ProgramRole::Solution, tag, false,
                layout.content.programs);
  }

  // Statements and attachments.
  for (const FileRef& f : files) {
    const std::string folder = Folder(f.path);
    if (folder == "statement" || folder == "problem_statement" ||
        StartsWith(f.path, "statement/") || StartsWith(f.path, "problem_statement/")) {
      layout.publicFiles.insert(f.path);
      if (folder != "statement" && folder != "problem_statement") continue;
      const std::string base = BaseName(f.path);
      const std::string ext = ExtensionOf(base);
      if (!StartsWith(base, "problem.") || (ext != "tex" && ext != "md")) continue;
      std::string language = WithoutExtension(base).substr(std::string("problem").size());
      language = language.empty() ? "en" : language.substr(1);
      models::Statement statement;
      statement.language = language;
      statement.source = f;
      if (auto it = names.find(language); it != names.end()) {
        statement.name = it->second;
      } else if (names.empty() && language == "en") {
        statement.name = layout.content.name;
      }
      layout.content.statements.push_back(std::move(statement));
    } else if (StartsWith(f.path, "attachments/")) {
      layout.publicFiles.insert(f.path);
      layout.content.attachments.push_back(f);
    }
  }
  if (layout.content.name.empty() && !names.empty()) {
    auto en = names.find("en");
    layout.content.name = en != names.end() ? en->second : names.begin()->second;
  }

  // What else is at the top.
  static const std::set<std::string> kKnown = {
      "problem.yaml", "data", "statement", "problem_statement", "attachments", "submissions",
      "output_validator", "output_validators", "input_validators", "input_format_validators"};
  std::set<std::string> noted;
  for (const FileRef& f : files) {
    const std::string top = Components(f.path).front();
    if (kKnown.count(top) != 0 || !noted.insert(top).second) continue;
    const bool folder = f.path.size() > top.size();
    layout.warnings.push_back(top + (folder ? "/" : "") + ": kept, not understood");
  }
  return {std::move(layout), nullptr};
}

}  // namespace

errors::Result<Layout> ReadKattis(const std::vector<FileRef>& files, const ReadFile& read) {
  try {
    return ReadKattisOrThrow(files, read);
  } catch (const YAML::Exception& e) {
    return {{}, errors::New("problem.yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg)};
  }
}

}  // namespace tester::package
