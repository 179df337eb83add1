// The Polygon package (standard and linux): problem.xml describes it.
//
// The tests are those of the testset named "tests", the i-th (from 1) at the testset's
// input-path-pattern and answer-path-pattern filled with i; a test's sample="true" makes
// it a sample and its group names its group, whose points-policy and points come from the
// testset's <groups>. The time limit is in milliseconds, the memory limit in bytes. The
// checker, the validators, the interactor and the solutions (with their tags) come from
// <assets>; the statements' names from <names>.
#include <pugixml.hpp>

#include <cmath>
#include <map>
#include <optional>

#include "internal/lib/package/package.h"
#include "internal/lib/package/paths.h"

namespace tester::package {
namespace {

using models::FileRef;

// A printf pattern with one integer conversion ("tests/%02d") filled with n; nullopt for a
// pattern not understood.
std::optional<std::string> FillPattern(const std::string& pattern, int n) {
  std::string out;
  bool filled = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out.push_back(pattern[i]);
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool zero = false;
    if (j < pattern.size() && pattern[j] == '0') {
      zero = true;
      ++j;
    }
    int width = 0;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) {
      width = width * 10 + (pattern[j] - '0');
      if (width > 20) return std::nullopt;
      ++j;
    }
    if (j >= pattern.size() || (pattern[j] != 'd' && pattern[j] != 'i') || filled) {
      return std::nullopt;
    }
    std::string digits = std::to_string(n);
    if (static_cast<int>(digits.size()) < width) {
      digits.insert(0, static_cast<std::size_t>(width) - digits.size(), zero ? '0' : ' ');
    }
    out += digits;
    filled = true;
    i = j;
  }
  if (!filled) return std::nullopt;
  return out;
}

std::optional<double> Points(const pugi::xml_node& node) {
  const pugi::xml_attribute a = node.attribute("points");
  if (!a) return std::nullopt;
  const double v = a.as_double(-1);
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

}  // namespace

errors::Result<Layout> ReadPolygon(const std::vector<FileRef>& files, const ReadFile& read) {
  Layout layout;
  std::map<std::string, const FileRef*> byPath;
  for (const FileRef& f : files) byPath[f.path] = &f;

  auto text = read(*byPath.at("problem.xml"));
  if (text.err) return {{}, text.err};
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer(text.value.data(), text.value.size());
  if (!parsed) {
    return {{}, errors::New("problem.xml: line " +
                            std::to_string(LineOf(text.value, static_cast<std::size_t>(parsed.offset))) +
                            ": the XML does not parse: " + parsed.description())};
  }
  const pugi::xml_node problem = doc.child("problem");
  if (!problem) return {{}, errors::New("problem.xml: the root element is not <problem>")};

  std::map<std::string, std::string> names;
  for (const pugi::xml_node& name : problem.child("names").children("name")) {
    names[name.attribute("language").as_string()] = name.attribute("value").as_string();
  }
  if (auto en = names.find("english"); en != names.end()) {
    layout.content.name = en->second;
  } else if (!names.empty()) {
    layout.content.name = names.begin()->second;
  }

  // Statements: the LaTeX (or Markdown) ones are converted; the rest are kept.
  for (const pugi::xml_node& s : problem.child("statements").children("statement")) {
    const std::string type = s.attribute("type").as_string();
    const std::string path = s.attribute("path").as_string();
    if (type != "application/x-tex" && type != "text/markdown") continue;
    auto it = byPath.find(path);
    if (it == byPath.end()) {
      layout.warnings.push_back(path + ": the statement named by problem.xml is not in the package");
      continue;
    }
    models::Statement statement;
    statement.language = s.attribute("language").as_string();
    statement.source = *it->second;
    if (auto n = names.find(statement.language); n != names.end()) statement.name = n->second;
    layout.content.statements.push_back(std::move(statement));
  }
  for (const FileRef& f : files) {
    if (StartsWith(f.path, "statements/") || StartsWith(f.path, "statement-sections/")) {
      layout.publicFiles.insert(f.path);
    }
  }

  // Tests.
  const pugi::xml_node judging = problem.child("judging");
  pugi::xml_node testset;
  for (const pugi::xml_node& t : judging.children("testset")) {
    if (std::string(t.attribute("name").as_string()) == "tests") {
      testset = t;
    } else {
      layout.warnings.push_back(std::string("problem.xml: testset \"") +
                                t.attribute("name").as_string() +
                                "\": kept, not judged (only the testset \"tests\" is)");
    }
  }
  if (!testset) {
    layout.warnings.push_back("problem.xml: no testset \"tests\": the revision has no tests");
  } else {
    const std::string timeText = testset.child_value("time-limit");
    const std::string memoryText = testset.child_value("memory-limit");
    if (!timeText.empty()) {
      const double ms = testset.child("time-limit").text().as_double(-1);
      if (ms < 0 || ms > 2147483647.0) {
        return {{}, errors::New("problem.xml: time-limit must be a number of milliseconds, not \"" +
                                timeText + "\"")};
      }
      layout.timeLimit = static_cast<std::int32_t>(std::llround(ms));
    } else {
      layout.warnings.push_back("problem.xml: no time-limit: the time limit is 0");
    }
    if (!memoryText.empty()) {
      const double bytes = testset.child("memory-limit").text().as_double(-1);
      if (bytes < 0 || bytes / (1 << 20) > 2147483647.0) {
        return {{}, errors::New("problem.xml: memory-limit must be a number of bytes, not \"" +
                                memoryText + "\"")};
      }
      layout.memoryLimit = static_cast<std::int32_t>(bytes / (1 << 20));
    }

    struct GroupRule {
      models::TestingStrategy strategy = models::CompleteGroupTS;
      std::optional<double> points;
    };
    std::map<std::string, GroupRule> rules;
    for (const pugi::xml_node& g : testset.child("groups").children("group")) {
      GroupRule rule;
      const std::string policy = g.attribute("points-policy").as_string("complete-group");
      if (policy == "each-test") {
        rule.strategy = models::EachTestTS;
      } else if (policy != "complete-group") {
        layout.warnings.push_back(std::string("problem.xml: group \"") +
                                  g.attribute("name").as_string() + "\": points-policy \"" +
                                  policy + "\" is not known: taken as complete-group");
      }
      rule.points = Points(g);
      rules[g.attribute("name").as_string()] = rule;
    }

    const std::string inputPattern = testset.child_value("input-path-pattern");
    const std::string answerPattern = testset.child_value("answer-path-pattern");
    std::map<std::string, std::size_t> groupIndex;
    std::map<std::string, double> groupPoints;
    int n = 0;
    for (const pugi::xml_node& t : testset.child("tests").children("test")) {
      ++n;
      auto inputPath = FillPattern(inputPattern, n);
      if (!inputPath) {
        return {{}, errors::New("problem.xml: input-path-pattern \"" + inputPattern +
                                "\" is not understood")};
      }
      auto input = byPath.find(*inputPath);
      if (input == byPath.end()) {
        const std::string method = t.attribute("method").as_string();
        layout.warnings.push_back(*inputPath + ": test " + std::to_string(n) +
                                  (method == "generated" ? " is generated and its input" : "'s input") +
                                  " is not in the package: left out");
        continue;
      }
      models::RevisionTest test;
      test.name = BaseName(*inputPath);
      test.kind = t.attribute("sample").as_bool(false) ? models::TestKind::Sample
                                                         : models::TestKind::Secret;
      test.group = t.attribute("group").as_string();
      test.input = *input->second;
      test.description = t.attribute("description").as_string();
      if (!answerPattern.empty()) {
        auto answerPath = FillPattern(answerPattern, n);
        if (!answerPath) {
          return {{}, errors::New("problem.xml: answer-path-pattern \"" + answerPattern +
                                  "\" is not understood")};
        }
        if (auto answer = byPath.find(*answerPath); answer != byPath.end()) {
          test.answer = *answer->second;
        }
      }
      if (test.kind == models::TestKind::Sample) {
        layout.publicFiles.insert(test.input.path);
        if (test.answer) layout.publicFiles.insert(test.answer->path);
      }
      auto [it, added] = groupIndex.try_emplace(test.group, layout.content.groups.size());
      if (added) {
        models::RevisionGroup group;
        group.name = test.group;
        if (auto rule = rules.find(test.group); rule != rules.end()) {
          group.strategy = rule->second.strategy;
          if (rule->second.points) group.points = *rule->second.points;
        }
        layout.content.groups.push_back(group);
      }
      ++layout.content.groups[it->second].testAmount;
      if (auto p = Points(t)) groupPoints[test.group] += *p;
      layout.content.tests.push_back(std::move(test));
    }
    // A group without points of its own has those of its tests.
    for (models::RevisionGroup& group : layout.content.groups) {
      auto rule = rules.find(group.name);
      if ((rule == rules.end() || !rule->second.points) && groupPoints.count(group.name) != 0) {
        group.points = groupPoints[group.name];
      }
    }
  }

  // Programs from <assets>.
  const pugi::xml_node assets = problem.child("assets");
  auto addProgram = [&](const pugi::xml_node& owner, models::ProgramRole role,
                        const std::string& tag) {
    const pugi::xml_node source = owner.child("source");
    const std::string path = source.attribute("path").as_string();
    if (path.empty()) return;
    auto it = byPath.find(path);
    if (it == byPath.end()) {
      layout.warnings.push_back(path + ": the program named by problem.xml is not in the package");
      return;
    }
    models::Program program;
    program.role = role;
    program.name = WithoutExtension(path);
    program.language = source.attribute("type").as_string();
    if (program.language.empty()) program.language = LanguageOf(path);
    program.files.push_back(*it->second);
    program.tag = tag;
    layout.content.programs.push_back(std::move(program));
  };
  if (const pugi::xml_node checker = assets.child("checker")) {
    addProgram(checker, models::ProgramRole::Checker, "");
  }
  if (const pugi::xml_node interactor = assets.child("interactor")) {
    addProgram(interactor, models::ProgramRole::Interactor, "");
  }
  for (const pugi::xml_node& v : assets.child("validators").children("validator")) {
    addProgram(v, models::ProgramRole::InputValidator, "");
  }
  for (const pugi::xml_node& s : assets.child("solutions").children("solution")) {
    addProgram(s, models::ProgramRole::Solution, s.attribute("tag").as_string());
  }
  return {std::move(layout), nullptr};
}

}  // namespace tester::package
