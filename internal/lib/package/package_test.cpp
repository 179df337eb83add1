#include "internal/lib/package/package.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "internal/lib/package/archive_files.h"
#include "internal/lib/zip/sha256.h"

namespace tester::package {
namespace {

using models::FileRef;
using models::TestKind;

std::string PackagesDir() {
  const char* source = std::getenv("TESTER_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/../shared/packages";
}

struct Opened {
  std::unique_ptr<zip::Archive> archive;
  std::vector<FileRef> files;
  Layout layout;
};

// Reads a package of ../shared/packages as the import does.
Opened OpenPackage(const std::string& name) {
  Opened o;
  const std::string path = PackagesDir() + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  auto archive = zip::Archive::Open(fd, {}, kRootFiles);
  ::close(fd);
  EXPECT_FALSE(archive.err) << archive.err.Text();
  if (archive.err) return o;
  o.archive = std::move(archive.value);
  auto files = HashFiles(*o.archive);
  EXPECT_FALSE(files.err) << files.err.Text();
  o.files = files.value;
  auto layout = Read(o.files, models::PackageFormat::Unspecified, ArchiveReader(*o.archive));
  EXPECT_FALSE(layout.err) << layout.err.Text();
  o.layout = layout.value;
  return o;
}

std::vector<std::string> TestNames(const Layout& l) {
  std::vector<std::string> names;
  for (const auto& t : l.content.tests) names.push_back(t.name);
  return names;
}

bool HasWarning(const Layout& l, const std::string& part) {
  return std::any_of(l.warnings.begin(), l.warnings.end(),
                     [&](const std::string& w) { return w.find(part) != std::string::npos; });
}

const models::Program* FindProgram(const Layout& l, const std::string& name) {
  for (const auto& p : l.content.programs) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

class RealPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(PackagesDir())) GTEST_SKIP() << "no " << PackagesDir();
  }
};

TEST_F(RealPackageTest, KattisLegacyInATopFolder) {
  Opened o = OpenPackage("kattis-hello.zip");
  const Layout& l = o.layout;
  EXPECT_EQ(o.archive->Top(), "hello/");
  EXPECT_EQ(l.format, models::PackageFormat::Kattis);
  EXPECT_EQ(l.memoryLimit, 512);
  EXPECT_EQ(l.timeLimit, 0);
  EXPECT_TRUE(HasWarning(l, "problem.yaml: no limits.time_limit"));
  EXPECT_EQ(TestNames(l), std::vector<std::string>{"secret/hello"});
  ASSERT_EQ(l.content.groups.size(), 1u);
  EXPECT_EQ(l.content.groups[0].name, "secret");
  EXPECT_EQ(l.content.groups[0].strategy, models::CompleteGroupTS);
  ASSERT_EQ(l.content.statements.size(), 2u);
  EXPECT_EQ(l.content.statements[0].language, "en");
  EXPECT_EQ(l.content.statements[0].name, "Hello World!");
  EXPECT_EQ(l.content.statements[0].source.path, "problem_statement/problem.en.tex");
  EXPECT_EQ(l.content.statements[1].language, "sv");
  // The empty input's address is the empty string's.
  EXPECT_EQ(l.content.tests[0].input.sha256, zip::Sha256Hex(""));
  const auto* accepted = FindProgram(l, "submissions/accepted/hello");
  ASSERT_NE(accepted, nullptr);
  EXPECT_EQ(accepted->role, models::ProgramRole::Solution);
  EXPECT_EQ(accepted->tag, "accepted");
  EXPECT_EQ(accepted->files.size(), 5u) << "hello.cc, .java, .kt, .py, .rs share a name";
  EXPECT_EQ(l.content.files.size(), o.archive->Files().size());
}

TEST_F(RealPackageTest, KattisLegacyWithValidatorsAndDescriptions) {
  Opened o = OpenPackage("kattis-different.zip");
  const Layout& l = o.layout;
  EXPECT_EQ(o.archive->Top(), "");
  EXPECT_EQ(TestNames(l),
            (std::vector<std::string>{"sample/1", "secret/01", "secret/02_extreme_cases"}));
  EXPECT_EQ(l.content.tests[0].kind, TestKind::Sample);
  EXPECT_EQ(l.content.tests[1].kind, TestKind::Secret);
  EXPECT_EQ(l.content.tests[1].description, "A bunch of handwritten cases.");
  EXPECT_EQ(l.memoryLimit, 2048);
  const auto* checker = FindProgram(l, "output_validators/different_validator");
  ASSERT_NE(checker, nullptr);
  EXPECT_EQ(checker->role, models::ProgramRole::Checker);
  EXPECT_EQ(checker->language, "cpp");
  ASSERT_EQ(checker->files.size(), 2u);
  EXPECT_EQ(checker->files[0].path, "output_validators/different_validator/validate.cc");
  const auto* ctd = FindProgram(l, "input_validators/different");
  ASSERT_NE(ctd, nullptr);
  EXPECT_EQ(ctd->language, "checktestdata");
  const auto* prolog = FindProgram(l, "submissions/accepted/prolog");
  ASSERT_NE(prolog, nullptr);
  EXPECT_EQ(prolog->files.size(), 2u) << "a folder is one program";
  EXPECT_TRUE(l.publicFiles.count("data/sample/1.in"));
  EXPECT_TRUE(l.publicFiles.count("problem_statement/problem.en.tex"));
  EXPECT_FALSE(l.publicFiles.count("data/secret/01.in"));
}

TEST_F(RealPackageTest, KattisInteractiveWithInteractionSamples) {
  Opened o = OpenPackage("kattis-guess.zip");
  const Layout& l = o.layout;
  EXPECT_EQ(l.content.tests.size(), 10u);
  EXPECT_EQ(l.content.tests.front().name, "secret/01");
  EXPECT_EQ(l.content.tests.back().name, "secret/10");
  EXPECT_TRUE(HasWarning(l, "data/sample/1.interaction"));
  const auto* interactor = FindProgram(l, "output_validator/guess_validator");
  ASSERT_NE(interactor, nullptr);
  EXPECT_EQ(interactor->role, models::ProgramRole::Interactor);
  ASSERT_EQ(l.content.statements.size(), 2u);
  EXPECT_EQ(l.content.statements[0].name, "Guess the Number");
  EXPECT_EQ(l.content.statements[1].language, "sv");
  EXPECT_EQ(l.content.statements[1].name, "Gissa talet");
  EXPECT_TRUE(IsMarkdown(l.content.statements[1].source.path));
}

TEST_F(RealPackageTest, KattisScoringGroupsInheritTheirSettings) {
  Opened o = OpenPackage("kattis-oddecho.zip");
  const Layout& l = o.layout;
  ASSERT_EQ(l.content.groups.size(), 3u);
  EXPECT_EQ(l.content.groups[0].name, "sample");
  EXPECT_EQ(l.content.groups[0].testAmount, 2);
  EXPECT_EQ(l.content.groups[0].points, 0);
  EXPECT_EQ(l.content.groups[1].name, "secret/subtask1");
  EXPECT_EQ(l.content.groups[1].strategy, models::CompleteGroupTS) << "grader_flags: min";
  EXPECT_EQ(l.content.groups[1].points, 50);
  EXPECT_EQ(l.content.groups[1].testAmount, 3);
  EXPECT_EQ(l.content.groups[2].name, "secret/subtask2");
  EXPECT_EQ(l.content.groups[2].testAmount, 13);
  EXPECT_EQ(l.content.tests[2].name, "secret/subtask1/1");
  EXPECT_TRUE(l.publicFiles.count("statement/cave.jpg"));
}

TEST_F(RealPackageTest, PolygonLinuxPackage) {
  Opened o = OpenPackage("polygon-little-h-reboot-7-linux.zip");
  const Layout& l = o.layout;
  EXPECT_EQ(l.format, models::PackageFormat::Polygon);
  EXPECT_EQ(l.timeLimit, 5000);
  EXPECT_EQ(l.memoryLimit, 256);
  ASSERT_EQ(l.content.tests.size(), 15u);
  EXPECT_EQ(l.content.tests[0].name, "01");
  EXPECT_EQ(l.content.tests[0].kind, TestKind::Sample);
  EXPECT_EQ(l.content.tests[0].input.path, "tests/01");
  ASSERT_TRUE(l.content.tests[0].answer);
  EXPECT_EQ(l.content.tests[0].answer->path, "tests/01.a");
  EXPECT_EQ(l.content.tests[0].description, "File \"01\"");
  EXPECT_EQ(l.content.tests[14].kind, TestKind::Secret);
  ASSERT_EQ(l.content.groups.size(), 1u);
  EXPECT_EQ(l.content.groups[0].name, "");
  EXPECT_EQ(l.content.groups[0].testAmount, 15);
  ASSERT_EQ(l.content.statements.size(), 2u);
  EXPECT_EQ(l.content.statements[0].language, "chinese");
  EXPECT_EQ(l.content.statements[1].language, "english");
  EXPECT_EQ(l.content.statements[1].name, "Little H And Reboot");
  EXPECT_EQ(l.content.name, "Little H And Reboot");
  const auto* checker = FindProgram(l, "files/check");
  ASSERT_NE(checker, nullptr);
  EXPECT_EQ(checker->role, models::ProgramRole::Checker);
  EXPECT_EQ(checker->language, "cpp.g++17");
  const auto* main = FindProgram(l, "solutions/std");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->tag, "main");
  const auto* wrong = FindProgram(l, "solutions/wrong");
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(wrong->tag, "rejected");
  EXPECT_NE(FindProgram(l, "files/validator5"), nullptr);
  EXPECT_TRUE(l.publicFiles.count("tests/01"));
  EXPECT_FALSE(l.publicFiles.count("tests/02"));
}

// Packages made here, from a list of files and the texts of those the reader opens.
struct Made {
  std::vector<FileRef> files;
  std::map<std::string, std::string> texts;
  errors::Result<Layout> Read(models::PackageFormat format = models::PackageFormat::Unspecified) {
    std::sort(files.begin(), files.end(),
              [](const FileRef& a, const FileRef& b) { return a.path < b.path; });
    return package::Read(files, format, [this](const FileRef& f) -> errors::Result<std::string> {
      return {texts[f.path], nullptr};
    });
  }
  Made& Add(const std::string& path, const std::string& text = "") {
    files.push_back({path, zip::Sha256Hex(text), static_cast<std::int64_t>(text.size())});
    texts[path] = text;
    return *this;
  }
};

TEST(PackageTest, Kattis2025ScoringWithTestGroupYaml) {
  Made m;
  m.Add("problem.yaml",
        "problem_format_version: 2025-09\nname: Sums\ntype: scoring\n"
        "limits:\n  time_limit: 1.5\n  memory: 256\n")
      .Add("data/sample/1.in")
      .Add("data/sample/1.ans")
      .Add("data/secret/test_group.yaml", "scoring:\n  aggregation: min\n  score: 100\n")
      .Add("data/secret/a/test_group.yaml", "scoring:\n  score: 30\n")
      .Add("data/secret/a/1.in")
      .Add("data/secret/a/1.ans")
      .Add("data/secret/b/test_group.yaml", "scoring:\n  aggregation: sum\n  score: 70\n")
      .Add("data/secret/b/2.in")
      .Add("data/secret/b/2.ans")
      .Add("data/secret/b/10.in")
      .Add("data/secret/b/10.ans")
      .Add("attachments/tool.py", "print()");
  auto l = m.Read();
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.value.timeLimit, 1500);
  EXPECT_EQ(l.value.memoryLimit, 256);
  EXPECT_TRUE(l.value.warnings.empty()) << l.value.warnings[0];
  const auto& c = l.value.content;
  EXPECT_EQ(TestNames(l.value), (std::vector<std::string>{"sample/1", "secret/a/1",
                                                          "secret/b/10", "secret/b/2"}));
  ASSERT_EQ(c.groups.size(), 3u);
  EXPECT_EQ(c.groups[0].strategy, models::EachTestTS) << "sum by default";
  EXPECT_EQ(c.groups[0].points, 0);
  EXPECT_EQ(c.groups[1].name, "secret/a");
  EXPECT_EQ(c.groups[1].strategy, models::CompleteGroupTS) << "min from secret/";
  EXPECT_EQ(c.groups[1].points, 30);
  EXPECT_EQ(c.groups[2].strategy, models::EachTestTS);
  EXPECT_EQ(c.groups[2].points, 70);
  EXPECT_EQ(c.groups[2].testAmount, 2);
  ASSERT_EQ(c.attachments.size(), 1u);
  EXPECT_TRUE(l.value.publicFiles.count("attachments/tool.py"));
  EXPECT_EQ(c.name, "Sums");
}

TEST(PackageTest, BadPackagesNameThePathAndTheFault) {
  struct Case {
    const char* what;
    Made made;
    const char* error;
  };
  std::vector<Case> cases;
  cases.push_back({"no description", Made().Add("data/secret/1.in"), "neither problem.yaml"});
  cases.push_back({"input without answer",
                   Made().Add("problem.yaml", "name: x\n").Add("data/secret/1.in"),
                   "data/secret/1.in: the test has no answer"});
  cases.push_back({"yaml", Made().Add("problem.yaml", "name: x\nlimits: [1,\n"),
                   "problem.yaml: line "});
  cases.push_back({"memory", Made().Add("problem.yaml", "limits:\n  memory: lots\n"),
                   "problem.yaml: limits.memory"});
  cases.push_back({"group yaml",
                   Made()
                       .Add("problem.yaml", "type: scoring\n")
                       .Add("data/secret/test_group.yaml", "scoring:\n  aggregation: max\n")
                       .Add("data/secret/1.in")
                       .Add("data/secret/1.ans"),
                   "data/secret/test_group.yaml: aggregation must be min or sum"});
  cases.push_back({"xml", Made().Add("problem.xml", "<problem>\n<names>\n</problem>"),
                   "problem.xml: line 3"});
  cases.push_back({"pattern",
                   Made().Add("problem.xml",
                              "<problem><judging><testset name=\"tests\">"
                              "<input-path-pattern>tests/%s</input-path-pattern>"
                              "<tests><test/></tests></testset></judging></problem>"),
                   "input-path-pattern \"tests/%s\" is not understood"});
  for (Case& c : cases) {
    auto l = c.made.Read();
    ASSERT_TRUE(l.err) << c.what;
    EXPECT_NE(l.err.Text().find(c.error), std::string::npos) << c.what << ": " << l.err.Text();
  }
  Made kattis;
  kattis.Add("problem.yaml", "name: x\n");
  auto asPolygon = kattis.Read(models::PackageFormat::Polygon);
  ASSERT_TRUE(asPolygon.err);
  EXPECT_NE(asPolygon.err.Text().find("problem.xml: missing"), std::string::npos);
}

TEST(PackageTest, PolygonGroupsAndGeneratedTests) {
  Made m;
  m.Add("problem.xml",
        "<problem><names><name language=\"russian\" value=\"Задача\"/></names>"
        "<judging><testset name=\"tests\"><time-limit>2000</time-limit>"
        "<memory-limit>67108864</memory-limit>"
        "<input-path-pattern>tests/%02d</input-path-pattern>"
        "<answer-path-pattern>tests/%02d.a</answer-path-pattern><tests>"
        "<test method=\"manual\" sample=\"true\" group=\"0\" points=\"0\"/>"
        "<test method=\"manual\" group=\"1\" points=\"10\"/>"
        "<test method=\"generated\" cmd=\"gen 3\" group=\"1\" points=\"15\"/>"
        "</tests><groups><group name=\"0\" points-policy=\"each-test\"/>"
        "<group name=\"1\" points=\"40\" points-policy=\"complete-group\"/></groups>"
        "</testset></judging></problem>")
      .Add("tests/01", "1")
      .Add("tests/01.a", "1")
      .Add("tests/02", "2");
  auto l = m.Read();
  ASSERT_FALSE(l.err) << l.err.Text();
  EXPECT_EQ(l.value.memoryLimit, 64);
  EXPECT_EQ(TestNames(l.value), (std::vector<std::string>{"01", "02"}));
  EXPECT_FALSE(l.value.content.tests[1].answer) << "a standard package may lack answers";
  EXPECT_TRUE(HasWarning(l.value, "tests/03: test 3 is generated"));
  ASSERT_EQ(l.value.content.groups.size(), 2u);
  EXPECT_EQ(l.value.content.groups[0].strategy, models::EachTestTS);
  EXPECT_EQ(l.value.content.groups[1].points, 40);
  EXPECT_EQ(l.value.content.name, "Задача");
}

TEST(PackageTest, ManifestDependsOnPathsAndContentsOnly) {
  std::vector<FileRef> a{{"b", zip::Sha256Hex("2"), 1}, {"a", zip::Sha256Hex("1"), 1}};
  std::vector<FileRef> b{{"a", zip::Sha256Hex("1"), 1}, {"b", zip::Sha256Hex("2"), 1}};
  EXPECT_EQ(ManifestSha256(a), ManifestSha256(b));
  EXPECT_EQ(ManifestSha256(b),
            zip::Sha256Hex("a" + std::string(1, '\0') + zip::Sha256Hex("1") + "\n" + "b" +
                           std::string(1, '\0') + zip::Sha256Hex("2") + "\n"));
  b[1].path = "c";
  EXPECT_NE(ManifestSha256(a), ManifestSha256(b));
}

}  // namespace
}  // namespace tester::package
