// Problem packages over gRPC, end to end: imports of the real packages of ../shared/packages
// and of packages made here, revisions listed, read, activated and deleted, files read by
// their hash, the rights of each call, bad packages refused with nothing stored, imports
// that share files, and an import cut by a killed process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <tuple>
#include <sstream>
#include <thread>

#include "internal/lib/package/archive_files.h"
#include "internal/lib/zip/archive.h"
#include "internal/lib/zip/sha256.h"
#include "internal/lib/zip/writer.h"
#include <httplib.h>

#include "tests/e2e/service_process.h"
#include "tests/support/free_port.h"
#include "tests/e2e/stack.h"
#include "tests/support/raw_zip.h"

namespace tester::e2e {
namespace {

using problem::v1::ImportPackageRequest;
using problem::v1::ImportPackageResponse;
using problem::v1::Revision;

constexpr char kStatement[] = "\\section*{Task}\nAdd two numbers $a+b$.\n";
constexpr char kBrokenStatement[] = "\\begin{itemize}\n\\item a\n";

std::string PackagesDir() {
  const char* source = std::getenv("TESTER_SOURCE_DIR");
  return std::string(source != nullptr ? source : ".") + "/../shared/packages";
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A zip archive (deflated) of the files, made with the zip library's writer.
std::string Zip(const std::map<std::string, std::string>& files) {
  char name[] = "/tmp/package_test.XXXXXX";
  const int fd = mkstemp(name);
  ::close(fd);
  auto writer = zip::Writer::Create(name);
  EXPECT_FALSE(writer.err);
  for (const auto& [path, bytes] : files) EXPECT_FALSE(writer.value->AddBytes(path, bytes));
  EXPECT_FALSE(writer.value->Close());
  std::string bytes = ReadWhole(name);
  ::unlink(name);
  return bytes;
}

// A small Kattis package whose secret test has the given input.
std::map<std::string, std::string> SumsPackage(const std::string& secretInput = "2 3\n") {
  return {{"problem.yaml", "problem_format_version: 2025-09\nname: Sums\n"
                           "limits:\n  time_limit: 2\n  memory: 256\n"},
          {"data/sample/1.in", "1 1\n"},
          {"data/sample/1.ans", "2\n"},
          {"data/secret/1.in", secretInput},
          {"data/secret/1.ans", "5\n"},
          {"statement/problem.en.tex", kStatement},
          {"statement/problem.sv.md", "# Summor\n\nAddera två tal.\n"},
          {"submissions/accepted/sum.py", "print(sum(map(int, input().split())))\n"},
          {"attachments/example.txt", "attached\n"}};
}

// The manifest of an archive, from its own bytes.
std::string ManifestOf(const std::string& archiveBytes) {
  char name[] = "/tmp/package_test.XXXXXX";
  const int fd = mkstemp(name);
  EXPECT_EQ(::write(fd, archiveBytes.data(), archiveBytes.size()),
            static_cast<ssize_t>(archiveBytes.size()));
  ::unlink(name);
  auto archive = zip::Archive::Open(fd, {}, package::kRootFiles);
  ::close(fd);
  EXPECT_FALSE(archive.err);
  if (archive.err) return "";
  auto files = package::HashFiles(*archive.value);
  return package::ManifestSha256(files.value);
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stack_ = std::make_unique<Stack>(StackOptions(ReadWhole(std::string(std::getenv(
                                                              "TESTER_SOURCE_DIR")) +
                                                          "/opa/all.rego")));
    ASSERT_EQ(stack_->error, "");
  }

  static void Prepare(grpc::ClientContext& ctx, const std::string& token) {
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    if (!token.empty()) ctx.AddMetadata("token", token);
  }

  grpc::Status Import(const std::string& token, const std::string& archive,
                      std::int32_t problemId = 0, ImportPackageResponse* out = nullptr,
                      bool activate = false, bool withHeader = true) {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    ImportPackageResponse response;
    auto writer = stack_->stub().ImportPackage(&ctx, &response);
    if (withHeader) {
      ImportPackageRequest header;
      header.mutable_header()->set_problem_id(problemId);
      header.mutable_header()->set_activate(activate);
      header.mutable_header()->set_message("from the test");
      writer->Write(header);
    }
    for (std::size_t at = 0; at < archive.size(); at += 64 << 10) {
      ImportPackageRequest chunk;
      chunk.set_chunk(archive.substr(at, 64 << 10));
      if (!writer->Write(chunk)) break;
    }
    writer->WritesDone();
    grpc::Status status = writer->Finish();
    if (out != nullptr) *out = response;
    return status;
  }

  std::int32_t ImportOk(const std::string& archive, std::int32_t problemId = 0,
                        ImportPackageResponse* out = nullptr, bool activate = false) {
    ImportPackageResponse response;
    const grpc::Status status = Import("t-admin", archive, problemId, &response, activate);
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (out != nullptr) *out = response;
    return response.problem_id();
  }

  grpc::Status ReadRevision(const std::string& token, std::int32_t problemId,
                            std::int32_t number, Revision* out) {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    problem::v1::ReadRevisionRequest request;
    request.set_problem_id(problemId);
    request.set_revision(number);
    return stack_->stub().ReadRevision(&ctx, request, out);
  }

  grpc::Status List(const std::string& token, std::int32_t problemId,
                    problem::v1::ListRevisionsResponse* out) {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    problem::v1::ListRevisionsRequest request;
    request.set_problem_id(problemId);
    return stack_->stub().ListRevisions(&ctx, request, out);
  }

  grpc::Status Activate(const std::string& token, std::int32_t problemId, std::int32_t number) {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    problem::v1::ActivateRevisionRequest request;
    request.set_problem_id(problemId);
    request.set_revision(number);
    google::protobuf::Empty empty;
    return stack_->stub().ActivateRevision(&ctx, request, &empty);
  }

  grpc::Status DeleteRevision(const std::string& token, std::int32_t problemId,
                              std::int32_t number) {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    problem::v1::DeleteRevisionRequest request;
    request.set_problem_id(problemId);
    request.set_revision(number);
    google::protobuf::Empty empty;
    return stack_->stub().DeleteRevision(&ctx, request, &empty);
  }

  // The file's bytes from offset on; every piece at most 1 MiB.
  grpc::Status ReadFile(const std::string& token, std::int32_t problemId, const std::string& sha,
                        std::string* bytes, std::int64_t offset = 0) {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    problem::v1::ReadFileRequest request;
    request.set_problem_id(problemId);
    request.set_sha256(sha);
    request.set_offset(offset);
    auto reader = stack_->stub().ReadFile(&ctx, request);
    problem::v1::ReadFileResponse piece;
    bytes->clear();
    while (reader->Read(&piece)) {
      EXPECT_LE(piece.chunk().size(), 1u << 20);
      *bytes += piece.chunk();
    }
    return reader->Finish();
  }

  std::string Count(const std::string& table) { return stack_->Sql("SELECT count(*) FROM " + table); }

  std::unique_ptr<Stack> stack_;
};

const problem::v1::Test* FindTest(const Revision& r, const std::string& name) {
  for (const auto& t : r.tests()) {
    if (t.name() == name) return &t;
  }
  return nullptr;
}

TEST_F(PackageTest, RealPackagesImportWithWhatTheyHold) {
  if (!std::filesystem::exists(PackagesDir())) GTEST_SKIP() << "no " << PackagesDir();
  struct Case {
    const char* file;
    const char* name;
    int timeLimit;
    int memoryLimit;
    std::size_t tests;
    std::size_t statements;
    const char* someTest;
    problem::v1::PackageFormat format;
  };
  const Case cases[] = {
      {"kattis-hello.zip", "Hello World!", 0, 512, 1, 2, "secret/hello",
       problem::v1::PACKAGE_FORMAT_KATTIS},
      {"kattis-different.zip", "A Different Problem", 0, 2048, 3, 1, "secret/02_extreme_cases",
       problem::v1::PACKAGE_FORMAT_KATTIS},
      {"kattis-guess.zip", "Guess the Number", 0, 2048, 10, 2, "secret/07",
       problem::v1::PACKAGE_FORMAT_KATTIS},
      {"kattis-oddecho.zip", "Odd Echo", 0, 2048, 18, 2, "secret/subtask2/10",
       problem::v1::PACKAGE_FORMAT_KATTIS},
      {"polygon-little-h-reboot-7-linux.zip", "Little H And Reboot", 5000, 256, 15, 2, "07",
       problem::v1::PACKAGE_FORMAT_POLYGON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string archive = ReadWhole(PackagesDir() + "/" + c.file);
    ImportPackageResponse response;
    const std::int32_t id = ImportOk(archive, 0, &response);
    ASSERT_GT(id, 0);
    EXPECT_EQ(response.revision(), 1);
    EXPECT_FALSE(response.unchanged());
    if (c.timeLimit == 0) {
      EXPECT_NE(response.warnings(0).find("problem.yaml: no limits.time_limit"), std::string::npos);
    }

    Revision r;
    ASSERT_TRUE(ReadRevision("t-admin", id, 0, &r).ok());
    EXPECT_EQ(r.number(), 1);
    EXPECT_TRUE(r.active());
    EXPECT_EQ(r.source_format(), c.format);
    EXPECT_EQ(r.manifest_sha256(), ManifestOf(archive));
    EXPECT_EQ(r.time_limit(), c.timeLimit);
    EXPECT_EQ(r.memory_limit(), c.memoryLimit);
    EXPECT_EQ(static_cast<std::size_t>(r.tests_size()), c.tests);
    ASSERT_EQ(static_cast<std::size_t>(r.statements_size()), c.statements);
    for (const auto& s : r.statements()) EXPECT_FALSE(s.html().empty()) << s.source().path();
    std::int64_t size = 0;
    for (const auto& f : r.files()) size += f.size();
    EXPECT_EQ(r.size(), size);

    // The problem shows the revision.
    problem::v1::ReadProblemResponse shown;
    ASSERT_TRUE(stack_->Read("t-admin", id, &shown).ok());
    EXPECT_EQ(shown.problem().name(), c.name);
    EXPECT_EQ(shown.problem().time_limit(), c.timeLimit);
    EXPECT_EQ(shown.problem().memory_limit(), c.memoryLimit);
    EXPECT_EQ(stack_->Sql("SELECT count(*) FROM tests t JOIN testgroups g ON g.id = t.testgroup_id "
                          "WHERE g.problem_id = " + std::to_string(id)),
              std::to_string(c.tests));

    // A test's input as the archive holds it.
    const problem::v1::Test* test = FindTest(r, c.someTest);
    ASSERT_NE(test, nullptr);
    std::string bytes;
    ASSERT_TRUE(ReadFile("t-admin", id, test->input().sha256(), &bytes).ok());
    EXPECT_EQ(zip::Sha256Hex(bytes), test->input().sha256());
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), test->input().size());

    // Importing it again makes nothing new.
    ImportPackageResponse again;
    ImportOk(archive, id, &again);
    EXPECT_TRUE(again.unchanged());
    EXPECT_EQ(again.revision(), 1);
  }
}

TEST_F(PackageTest, RevisionsAreNumberedActivatedAndDeleted) {
  // A file that deflates, kept by both revisions: the second takes it without unpacking it.
  std::string generator;
  for (int i = 0; i < 5000; ++i) generator += "print(" + std::to_string(i % 97) + ")\n";
  auto firstFiles = SumsPackage();
  firstFiles["generators/gen.py"] = generator;
  const std::int32_t id = ImportOk(Zip(firstFiles));
  problem::v1::ReadProblemResponse first;
  ASSERT_TRUE(stack_->Read("t-admin", id, &first).ok());
  EXPECT_EQ(first.problem().name(), "Sums");
  EXPECT_EQ(first.problem().description(), kStatement);
  EXPECT_EQ(first.problem().time_limit(), 2000);

  // One test changed: a new revision, not active unless asked.
  ImportPackageResponse second;
  const std::string piecesBefore = stack_->Sql("SELECT count(*) FROM file_chunks");
  auto changed = SumsPackage("20 30\n");
  changed["generators/gen.py"] = generator;
  changed["problem.yaml"] = "problem_format_version: 2025-09\nname: Sums II\n"
                            "limits:\n  time_limit: 3\n  memory: 128\n";
  ImportOk(Zip(changed), id, &second);
  EXPECT_EQ(second.revision(), 2);
  EXPECT_FALSE(second.unchanged());
  // Only the two files that changed (the test's input and problem.yaml) were stored.
  EXPECT_EQ(std::stoi(stack_->Sql("SELECT count(*) FROM file_chunks")) - std::stoi(piecesBefore), 2);
  problem::v1::ReadProblemResponse still;
  ASSERT_TRUE(stack_->Read("t-admin", id, &still).ok());
  EXPECT_EQ(still.problem().name(), "Sums");
  // The files it took from revision 1 without unpacking them are the package's own.
  Revision two;
  ASSERT_TRUE(ReadRevision("t-admin", id, 2, &two).ok());
  for (const auto& f : two.files()) {
    EXPECT_EQ(f.sha256(), zip::Sha256Hex(changed.at(f.path()))) << f.path();
  }
  EXPECT_EQ(stack_->Sql("SELECT count(DISTINCT packed_sha256) FROM revision_files WHERE "
                        "path = 'generators/gen.py'"),
            "1")
      << "deflated alike in both";
  // The same contents packed otherwise (stored, not deflated) are the same revision.
  std::vector<testing::RawEntry> stored;
  for (const auto& [path, bytes] : changed) stored.emplace_back(path, bytes);
  ImportPackageResponse repacked;
  ImportOk(testing::RawZip(stored), id, &repacked);
  EXPECT_TRUE(repacked.unchanged());
  EXPECT_EQ(repacked.revision(), 2);

  problem::v1::ListRevisionsResponse list;
  ASSERT_TRUE(List("t-part", id, &list).ok());
  ASSERT_EQ(list.revisions_size(), 2);
  EXPECT_EQ(list.revisions(0).number(), 2);
  EXPECT_FALSE(list.revisions(0).active());
  EXPECT_TRUE(list.revisions(1).active());
  EXPECT_EQ(list.revisions(0).tests_size(), 0) << "summaries only";
  EXPECT_EQ(list.revisions(0).message(), "from the test");

  // Activation: the problem shows revision 2, with a later update time.
  ASSERT_TRUE(Activate("t-mod", id, 2).ok());
  problem::v1::ReadProblemResponse activated;
  ASSERT_TRUE(stack_->Read("t-admin", id, &activated).ok());
  EXPECT_EQ(activated.problem().name(), "Sums II");
  EXPECT_EQ(activated.problem().time_limit(), 3000);
  EXPECT_EQ(activated.problem().memory_limit(), 128);
  EXPECT_GT(activated.problem().updated_at().seconds() * 1000000000LL +
                activated.problem().updated_at().nanos(),
            first.problem().updated_at().seconds() * 1000000000LL + first.problem().updated_at().nanos());
  Revision active;
  ASSERT_TRUE(ReadRevision("t-admin", id, 0, &active).ok());
  EXPECT_EQ(active.number(), 2);

  // The active revision stays; another goes, with the file only it held.
  const grpc::Status refused = DeleteRevision("t-admin", id, 2);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << refused.error_message();
  const std::string oldInput = zip::Sha256Hex("2 3\n");
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM files WHERE sha256 = '" + oldInput + "'"), "1");
  ASSERT_TRUE(DeleteRevision("t-admin", id, 1).ok());
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM files WHERE sha256 = '" + oldInput + "'"), "0");
  std::string bytes;
  EXPECT_EQ(ReadFile("t-admin", id, oldInput, &bytes).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(ReadRevision("t-admin", id, 1, &active).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(DeleteRevision("t-admin", id, 1).error_code(), grpc::StatusCode::NOT_FOUND);

  // A number is never given twice: the package of revision 1 again is revision 3.
  ImportPackageResponse third;
  ImportOk(Zip(SumsPackage()), id, &third, true);
  EXPECT_EQ(third.revision(), 3);
  problem::v1::ReadProblemResponse shown;
  ASSERT_TRUE(stack_->Read("t-admin", id, &shown).ok());
  EXPECT_EQ(shown.problem().name(), "Sums");

  // Missing problems and revisions.
  EXPECT_EQ(Import("t-admin", Zip(SumsPackage()), id + 100).error_code(),
            grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(List("t-admin", id + 100, &list).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(Activate("t-admin", id, 9).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(ReadRevision("t-admin", id + 100, 0, &active).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

TEST_F(PackageTest, RightsDecideWhatEachCallerSees) {
  ImportPackageResponse imported;
  const std::int32_t id = ImportOk(Zip(SumsPackage()), 0, &imported);
  // A participant may read, not create, update or read tests.
  EXPECT_EQ(Import("t-part", Zip(SumsPackage("9 9\n"))).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Import("t-part", Zip(SumsPackage("9 9\n")), id).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(Activate("t-part", id, 1).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(DeleteRevision("t-part", id, 1).error_code(), grpc::StatusCode::PERMISSION_DENIED);

  Revision full, shown;
  ASSERT_TRUE(ReadRevision("t-mod", id, 0, &full).ok());
  ASSERT_TRUE(ReadRevision("t-part", id, 0, &shown).ok());
  EXPECT_EQ(full.tests_size(), 2);
  EXPECT_EQ(full.programs_size(), 1);
  ASSERT_EQ(shown.tests_size(), 1);
  EXPECT_EQ(shown.tests(0).kind(), problem::v1::TEST_KIND_SAMPLE);
  EXPECT_EQ(shown.programs_size(), 0);
  EXPECT_EQ(shown.statements_size(), 2);
  EXPECT_EQ(shown.attachments_size(), 1);
  for (const auto& f : shown.files()) {
    EXPECT_TRUE(f.path().rfind("data/sample/", 0) == 0 || f.path().rfind("statement/", 0) == 0 ||
                f.path().rfind("attachments/", 0) == 0)
        << f.path();
  }

  const std::string secret = FindTest(full, "secret/1")->input().sha256();
  const std::string sample = FindTest(full, "sample/1")->input().sha256();
  std::string bytes;
  EXPECT_TRUE(ReadFile("t-part", id, sample, &bytes).ok());
  EXPECT_EQ(bytes, "1 1\n");
  EXPECT_EQ(ReadFile("t-part", id, secret, &bytes).error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(ReadFile("t-mod", id, secret, &bytes).ok());
  EXPECT_EQ(bytes, "2 3\n");

  // A hash that another problem holds is not this one's.
  const std::int32_t other = ImportOk(Zip({{"problem.yaml", "name: Other\n"},
                                           {"data/secret/x.in", "only here\n"},
                                           {"data/secret/x.ans", "\n"}}));
  EXPECT_EQ(ReadFile("t-mod", id, zip::Sha256Hex("only here\n"), &bytes).error_code(),
            grpc::StatusCode::NOT_FOUND);
  EXPECT_TRUE(ReadFile("t-mod", other, zip::Sha256Hex("only here\n"), &bytes).ok());
  EXPECT_EQ(ReadFile("t-mod", id, "not a hash", &bytes).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(PackageTest, ReadFileResumesFromAnOffset) {
  std::string big(3 * (1 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  auto files = SumsPackage();
  files["data/secret/1.in"] = big;
  const std::int32_t id = ImportOk(Zip(files));
  const std::string sha = zip::Sha256Hex(big);
  for (std::int64_t offset : {std::int64_t{0}, std::int64_t{1}, std::int64_t{8119},
                              std::int64_t{8120}, std::int64_t{(1 << 20) + 5},
                              static_cast<std::int64_t>(big.size())}) {
    std::string bytes;
    ASSERT_TRUE(ReadFile("t-admin", id, sha, &bytes, offset).ok()) << offset;
    EXPECT_TRUE(bytes == big.substr(static_cast<std::size_t>(offset))) << offset;
  }
  std::string bytes;
  EXPECT_EQ(ReadFile("t-admin", id, sha, &bytes, static_cast<std::int64_t>(big.size()) + 1)
                .error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(PackageTest, BadPackagesAreRefusedNamingThePathAndStoreNothing) {
  using testing::RawEntry;
  using testing::RawZip;
  RawEntry link("data/secret/1.in", "/etc/passwd", 0120777);
  RawEntry device("data/secret/1.in", "", 020644);
  RawEntry encrypted("data/secret/1.in", "x");
  encrypted.encrypted = true;
  RawEntry bomb("data/secret/1.in", std::string(1000, 'x'));
  bomb.declaredSize = 3u << 30;
  const RawEntry yaml("problem.yaml", "name: x\n");
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  };
  const Case cases[] = {
      {"not a zip", "PK? no", "not a zip archive"},
      {"no description", Zip({{"data/secret/1.in", "1"}}), "neither problem.yaml"},
      {"absolute path", RawZip({yaml, RawEntry("/data/x.in", "1")}), "/data/x.in: the path is absolute"},
      {"dot dot", RawZip({yaml, RawEntry("data/../../x.in", "1")}), "data/../../x.in: the path has a '..'"},
      {"empty component", RawZip({yaml, RawEntry("data//x.in", "1")}), "data//x.in: the path has an empty"},
      {"control character", RawZip({yaml, RawEntry("data/x\x01.in", "1")}), "control character"},
      {"two entries", RawZip({yaml, RawEntry("problem.yaml", "name: y\n")}), "problem.yaml: two entries"},
      {"symlink", RawZip({yaml, link}), "data/secret/1.in: the entry is a symbolic link"},
      {"device", RawZip({yaml, device}), "data/secret/1.in: the entry is a device or special file"},
      {"encrypted", RawZip({yaml, encrypted}), "data/secret/1.in: the entry is encrypted"},
      {"bomb", RawZip({yaml, bomb}), "data/secret/1.in: the entry unpacks to"},
      {"no answer", Zip({{"problem.yaml", "name: x\n"}, {"data/secret/1.in", "1"}}),
       "data/secret/1.in: the test has no answer"},
      {"yaml", Zip({{"problem.yaml", "name: [x\nlimits: {\n"}}), "problem.yaml: line "},
      {"xml", Zip({{"problem.xml", "<problem>\n<names>\n</problem>\n"}}), "problem.xml: line 3"},
  };
  for (const Case& c : cases) {
    const grpc::Status status = Import("t-admin", c.archive);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.what;
    EXPECT_NE(status.error_message().find(c.error), std::string::npos)
        << c.what << ": " << status.error_message();
  }
  // The stream's own order.
  grpc::Status noHeader = Import("t-admin", Zip(SumsPackage()), 0, nullptr, false, false);
  EXPECT_EQ(noHeader.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(noHeader.error_message().find("must begin with its header"), std::string::npos);
  EXPECT_EQ(Import("t-admin", "", 0, nullptr, false, false).error_code(),
            grpc::StatusCode::INVALID_ARGUMENT);
  {
    grpc::ClientContext ctx;
    Prepare(ctx, "t-admin");
    ImportPackageResponse response;
    auto writer = stack_->stub().ImportPackage(&ctx, &response);
    ImportPackageRequest header;
    header.mutable_header();
    writer->Write(header);
    writer->Write(header);
    writer->WritesDone();
    const grpc::Status second = writer->Finish();
    EXPECT_EQ(second.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(second.error_message().find("one header"), std::string::npos);
  }
  // A statement that does not convert fails as a creation's does, naming the file.
  auto broken = SumsPackage();
  broken["statement/problem.en.tex"] = kBrokenStatement;
  const grpc::Status unconverted = Import("t-admin", Zip(broken));
  const grpc::Status brokenCreate =
      stack_->Create("t-admin", {Stack::ProblemMsg("broken", kBrokenStatement)});
  EXPECT_EQ(unconverted.error_code(), brokenCreate.error_code());
  EXPECT_NE(unconverted.error_message().find("statement/problem.en.tex"), std::string::npos)
      << unconverted.error_message();

  EXPECT_EQ(Count("problems"), "0");
  EXPECT_EQ(Count("files"), "0");
  EXPECT_EQ(Count("problem_revisions"), "0");
}

TEST_F(PackageTest, ConcurrentImportsShareTheirFiles) {
  const std::string shared(2 << 20, 's');
  std::vector<std::thread> importers;
  std::vector<grpc::Status> results(4);
  for (int i = 0; i < 4; ++i) {
    importers.emplace_back([&, i] {
      auto files = SumsPackage("own " + std::to_string(i) + "\n");
      files["data/secret/big.in"] = shared;
      files["data/secret/big.ans"] = "big\n";
      results[static_cast<std::size_t>(i)] = Import("t-admin", Zip(files));
    });
  }
  for (auto& t : importers) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error_message();
  EXPECT_EQ(Count("problems"), "4");
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM files WHERE sha256 = '" + zip::Sha256Hex(shared) + "'"),
            "1");
  EXPECT_EQ(stack_->Sql("SELECT count(*) FROM file_chunks c JOIN files f ON f.id = c.file_id "
                        "WHERE f.sha256 = '" + zip::Sha256Hex(shared) + "'"),
            std::to_string((shared.size() + 8119) / 8120));
  // Deleting three of the problems keeps the file for the fourth; the removal after the last
  // one takes it (at the next start at the latest).
  for (int id = 1; id <= 4; ++id) ASSERT_TRUE(stack_->Delete("t-admin", id).ok());
  ASSERT_EQ(stack_->RestartService(), "");
  for (int i = 0; i < 100 && Count("files") != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Count("files"), "0");
  EXPECT_EQ(Count("file_chunks"), "0");
}

TEST_F(PackageTest, AKilledImportLeavesNothing) {
  // A package large enough that the import is still writing when the process dies.
  std::string big(48 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  auto files = SumsPackage();
  files["data/secret/big.in"] = big;
  files["data/secret/big.ans"] = "x\n";
  const std::string archive = Zip(files);
  std::thread importer([&] { (void)Import("t-admin", archive); });
  // Kill it once the import holds an open transaction.
  bool writing = false;
  for (int i = 0; i < 1000 && !writing; ++i) {
    writing = stack_->Sql("SELECT count(*) FROM pg_stat_activity WHERE state <> 'idle' AND "
                          "(query LIKE 'COPY file_chunks%' OR query LIKE 'INSERT INTO files%')") !=
              "0";
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(writing) << "the import was not caught writing";
  ASSERT_EQ(stack_->RestartService(), "");
  importer.join();
  EXPECT_EQ(Count("problems"), "0");
  EXPECT_EQ(Count("files"), "0");
  EXPECT_EQ(Count("file_chunks"), "0");
  EXPECT_EQ(Count("problem_revisions"), "0");
  // And the next import works.
  EXPECT_GT(ImportOk(Zip(SumsPackage())), 0);
}


// Export, then import again: in the package's own layout the same revision (unchanged), as a
// Kattis package the same tests, groups, limits and statement sources.
TEST_F(PackageTest, ExportsImportAgain) {
  if (!std::filesystem::exists(PackagesDir())) GTEST_SKIP() << "no " << PackagesDir();
  auto exportOf = [&](std::int32_t id, problem::v1::PackageFormat format, std::string* zip,
                      const std::string& token = "t-admin") {
    grpc::ClientContext ctx;
    Prepare(ctx, token);
    problem::v1::ExportPackageRequest request;
    request.set_problem_id(id);
    request.set_format(format);
    auto reader = stack_->stub().ExportPackage(&ctx, request);
    problem::v1::ExportPackageResponse piece;
    zip->clear();
    while (reader->Read(&piece)) {
      EXPECT_LE(piece.chunk().size(), 1u << 20);
      *zip += piece.chunk();
    }
    return reader->Finish();
  };
  // What must survive a change of layout.
  struct Shape {
    std::multiset<std::tuple<int, std::string, std::string>> tests;  // kind, input, answer
    std::vector<std::tuple<int, double, int>> groups;                // strategy, points, tests
    std::multiset<std::string> statements;                           // sources' hashes
    int timeLimit, memoryLimit;
  };
  auto shapeOf = [](const Revision& r) {
    Shape s;
    for (const auto& t : r.tests()) {
      s.tests.insert({t.kind(), t.input().sha256(),
                      t.has_answer() ? t.answer().sha256() : zip::Sha256Hex("")});
    }
    for (const auto& g : r.test_groups()) {
      s.groups.push_back({g.testing_strategy(), g.points(), g.test_amount()});
    }
    for (const auto& st : r.statements()) s.statements.insert(st.source().sha256());
    s.timeLimit = r.time_limit();
    s.memoryLimit = r.memory_limit();
    return s;
  };
  for (const char* file : {"kattis-hello.zip", "kattis-different.zip", "kattis-guess.zip",
                           "kattis-oddecho.zip", "polygon-little-h-reboot-7-linux.zip"}) {
    SCOPED_TRACE(file);
    const std::int32_t id = ImportOk(ReadWhole(PackagesDir() + "/" + file));
    Revision original;
    ASSERT_TRUE(ReadRevision("t-admin", id, 0, &original).ok());

    std::string own;
    ASSERT_TRUE(exportOf(id, problem::v1::PACKAGE_FORMAT_UNSPECIFIED, &own).ok());
    EXPECT_EQ(ManifestOf(own), original.manifest_sha256());
    ImportPackageResponse again;
    ImportOk(own, id, &again);
    EXPECT_TRUE(again.unchanged());

    std::string kattis;
    ASSERT_TRUE(exportOf(id, problem::v1::PACKAGE_FORMAT_KATTIS, &kattis).ok());
    ImportPackageResponse reimported;
    const std::int32_t copy = ImportOk(kattis, 0, &reimported);
    ASSERT_GT(copy, 0);
    Revision k;
    ASSERT_TRUE(ReadRevision("t-admin", copy, 0, &k).ok());
    EXPECT_EQ(k.source_format(), problem::v1::PACKAGE_FORMAT_KATTIS);
    const Shape a = shapeOf(original), b = shapeOf(k);
    EXPECT_EQ(a.tests, b.tests);
    if (original.source_format() == problem::v1::PACKAGE_FORMAT_KATTIS) {
      EXPECT_EQ(a.groups, b.groups);
    } else {
      // Kattis keeps samples in a group of their own: a Polygon group that mixes samples
      // and secret tests comes back as two, with the same tests and points in all.
      auto total = [](const Shape& s) {
        int tests = 0;
        double points = 0;
        for (const auto& [strategy, p, n] : s.groups) {
          tests += n;
          points += p;
        }
        return std::pair{tests, points};
      };
      EXPECT_EQ(total(a), total(b));
    }
    EXPECT_EQ(a.statements, b.statements);
    EXPECT_EQ(a.timeLimit, b.timeLimit);
    EXPECT_EQ(a.memoryLimit, b.memoryLimit);
    if (original.source_format() == problem::v1::PACKAGE_FORMAT_KATTIS) {
      ASSERT_EQ(original.tests_size(), k.tests_size());
      for (int i = 0; i < k.tests_size(); ++i) {
        EXPECT_EQ(original.tests(i).name(), k.tests(i).name());
        EXPECT_EQ(original.tests(i).group(), k.tests(i).group());
      }
    }
    for (const auto& p : original.programs()) {
      bool kept = false;
      for (const auto& q : k.programs()) kept = kept || (q.role() == p.role() && q.files_size() >= 1);
      EXPECT_TRUE(kept) << p.name();
    }
    // A Kattis package exported as a Kattis package is the same package.
    std::string twice;
    ASSERT_TRUE(exportOf(copy, problem::v1::PACKAGE_FORMAT_KATTIS, &twice).ok());
    EXPECT_EQ(ManifestOf(twice), ManifestOf(kattis));
  }
  std::string denied;
  EXPECT_EQ(exportOf(1, problem::v1::PACKAGE_FORMAT_UNSPECIFIED, &denied, "t-part").error_code(),
            grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(exportOf(999, problem::v1::PACKAGE_FORMAT_UNSPECIFIED, &denied).error_code(),
            grpc::StatusCode::NOT_FOUND);
}

// A problem made by CreateProblem takes its first revision as the active one; a revision with
// a Markdown statement only keeps the problem's LaTeX statement and shows the Markdown's HTML.
TEST_F(PackageTest, ACreatedProblemTakesAMarkdownRevision) {
  std::int32_t id = 0;
  ASSERT_TRUE(stack_->Create("t-admin", {Stack::ProblemMsg("made", kStatement)}, &id).ok());
  ImportPackageResponse imported;
  ImportOk(Zip({{"problem.yaml", "problem_format_version: 2023-07-draft\nname: From Markdown\n"
                                 "limits:\n  time_limit: 0.5\n"},
                {"statement/problem.en.md", "# Heading\n\nSome *emphasis*.\n"},
                {"data/secret/1.in", "1\n"},
                {"data/secret/1.ans", "1\n"}}),
           id, &imported);
  EXPECT_EQ(imported.revision(), 1);
  problem::v1::ReadProblemResponse shown;
  grpc::ClientContext ctx;
  Prepare(ctx, "t-admin");
  problem::v1::ReadProblemRequest request;
  request.set_id(id);
  request.set_view(problem::v1::PROBLEM_VIEW_FULL);
  ASSERT_TRUE(stack_->stub().ReadProblem(&ctx, request, &shown).ok());
  EXPECT_EQ(shown.problem().name(), "From Markdown");
  EXPECT_EQ(shown.problem().description(), kStatement) << "no LaTeX statement: kept";
  EXPECT_EQ(shown.problem().time_limit(), 500);
  EXPECT_NE(shown.problem().statement_html().find("<em>emphasis</em>"), std::string::npos)
      << shown.problem().statement_html();
  ASSERT_EQ(shown.problem().test_groups_size(), 1);
  EXPECT_EQ(shown.problem().test_groups(0).test_amount(), 1);
  EXPECT_EQ(shown.problem().test_groups(0).testing_strategy(), problem::v1::COMPLETE_GROUP);
}

// The settings that bound a package, each refused before anything is stored.
TEST(PackageLimitsTest, TheBoundsOfAPackageAreSettings) {
  StackOptions options(kEveryoneReadsPolicy);
  options.serviceEnv["PACKAGE_MAX_BYTES"] = "64KiB";
  options.serviceEnv["PACKAGE_MAX_FILES"] = "6";
  options.serviceEnv["PACKAGE_MAX_UNPACKED"] = "1MiB";
  Stack stack(options);
  ASSERT_EQ(stack.error, "");
  auto import = [&](const std::string& archive) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    ctx.AddMetadata("token", "t-admin");
    ImportPackageResponse response;
    auto writer = stack.stub().ImportPackage(&ctx, &response);
    ImportPackageRequest header;
    header.mutable_header();
    writer->Write(header);
    for (std::size_t at = 0; at < archive.size(); at += 16 << 10) {
      ImportPackageRequest chunk;
      chunk.set_chunk(archive.substr(at, 16 << 10));
      if (!writer->Write(chunk)) break;
    }
    writer->WritesDone();
    return writer->Finish();
  };
  std::string noise(200 << 10, '\0');  // incompressible: the archive stays as large
  std::uint64_t state = 88172645463325252ULL;
  for (char& c : noise) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  const std::map<std::string, std::string> base = {{"problem.yaml", "name: x\n"},
                                                   {"data/secret/1.in", "1\n"},
                                                   {"data/secret/1.ans", "1\n"}};
  auto with = [&](const std::map<std::string, std::string>& more) {
    auto files = base;
    files.insert(more.begin(), more.end());
    return Zip(files);
  };
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  };
  const Case cases[] = {
      {"archive", with({{"attachments/noise.bin", noise}}), "the package is larger than the 65536 bytes allowed"},
      {"files", with({{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}), "7 entries, more than the 6 allowed"},
      {"unpacked", with({{"attachments/zeros.bin", std::string(2 << 20, '\0')}}),
       "the package unpacks to more than the 1048576 bytes allowed"},
  };
  for (const Case& c : cases) {
    const grpc::Status status = import(c.archive);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.what;
    EXPECT_NE(status.error_message().find(c.error), std::string::npos)
        << c.what << ": " << status.error_message();
  }
  EXPECT_TRUE(import(Zip(base)).ok());
  EXPECT_EQ(stack.Sql("SELECT count(*) FROM problems"), "1");
}

// problemctl sync: a judge's copy by content, switched at once, downloading only what it
// lacks, resumed, checked, and kept within a size.
TEST_F(PackageTest, SyncKeepsAJudgesCopy) {
  auto ctl = [this](const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> full{"-c", "exec \"$0\" \"$@\" >ctl.out", BuildBinary("problemctl"),
                                  "--address", stack_->address()};
    full.insert(full.end(), args.begin(), args.end());
    ServiceProcess process(stack_->dir().path(), Env{{"PROBLEMCTL_TOKEN", "t-admin"}}, "/bin/sh",
                           full);
    const std::optional<int> status = process.Wait(std::chrono::seconds(60));
    *out = ReadWhole(stack_->dir().path() + "/ctl.out") + process.Stderr();
    return status.value_or(-1);
  };
  std::string big(3 << 20, '\0');
  std::uint64_t state = 99;
  for (char& c : big) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  auto files = SumsPackage();
  files["data/secret/big.in"] = big;
  files["data/secret/big.ans"] = "big\n";
  const std::int32_t id = ImportOk(Zip(files));
  const std::string judge = stack_->dir().path() + "/judge";
  const std::string current = judge + "/" + std::to_string(id) + "/current";
  std::string out;
  ASSERT_EQ(ctl({"sync", std::to_string(id), "judge"}, &out), 0) << out;
  EXPECT_NE(out.find("synced revision 1 of problem " + std::to_string(id) + ": " +
                     std::to_string(files.size()) + " files downloaded"),
            std::string::npos)
      << out;
  EXPECT_EQ(std::filesystem::read_symlink(current), "r1");
  EXPECT_TRUE(ReadWhole(current + "/data/secret/big.in") == big);
  EXPECT_EQ(ReadWhole(current + "/statement/problem.en.tex"), kStatement);

  ASSERT_EQ(ctl({"sync", std::to_string(id), "judge"}, &out), 0) << out;
  EXPECT_NE(out.find("is in place: nothing to download"), std::string::npos) << out;

  // One test changed: only it is downloaded; a reader of the old tree reads it whole.
  std::ifstream old(current + "/data/secret/1.in");
  ImportPackageResponse second;
  ImportOk(Zip([&] {
             auto changed = files;
             changed["data/secret/1.in"] = "7 7\n";
             return changed;
           }()),
           id, &second, true);
  ASSERT_EQ(ctl({"sync", std::to_string(id), "judge"}, &out), 0) << out;
  EXPECT_NE(out.find("1 files downloaded"), std::string::npos) << out;
  EXPECT_EQ(std::filesystem::read_symlink(current), "r2");
  std::string oldLine;
  std::getline(old, oldLine);
  EXPECT_EQ(oldLine, "2 3");
  EXPECT_EQ(ReadWhole(judge + "/" + std::to_string(id) + "/r1/data/secret/1.in"), "2 3\n");
  EXPECT_EQ(ReadWhole(current + "/data/secret/1.in"), "7 7\n");

  // Within a size: the old tree and what only it held go; the current one stays whole.
  std::int64_t needed = 0;  // the bytes of revision 2's files
  for (const auto& [path, bytes] : files) needed += static_cast<std::int64_t>(bytes.size());
  ASSERT_EQ(ctl({"sync", std::to_string(id), "judge", "--max-size", std::to_string(needed + 4)},
                &out),
            0)
      << out;
  EXPECT_TRUE(std::filesystem::exists(judge + "/" + std::to_string(id) + "/r1")) << "fits";
  ASSERT_EQ(ctl({"sync", std::to_string(id), "judge", "--revision", "2", "--max-size",
                 std::to_string(needed)},
                &out),
            0)
      << out;
  EXPECT_FALSE(std::filesystem::exists(judge + "/" + std::to_string(id) + "/r1"));
  EXPECT_FALSE(std::filesystem::exists(judge + "/store/" + zip::Sha256Hex("2 3\n").substr(0, 2) +
                                       "/" + zip::Sha256Hex("2 3\n")));
  for (const auto& [path, bytes] : files) {
    const std::string want = path == "data/secret/1.in" ? "7 7\n" : bytes;
    EXPECT_TRUE(ReadWhole(current + "/" + path) == want) << path;
  }

  // A cut download resumes where it stopped.
  const std::string sha = zip::Sha256Hex(big);
  std::filesystem::create_directories(stack_->dir().path() + "/judge2/store/partial");
  testing::WriteFile(stack_->dir().path() + "/judge2/store/partial/" + sha + ".part",
                     big.substr(0, 1 << 20));
  ASSERT_EQ(ctl({"sync", std::to_string(id), "judge2"}, &out), 0) << out;
  EXPECT_NE(out.find("1 resumed"), std::string::npos) << out;
  EXPECT_TRUE(ReadWhole(stack_->dir().path() + "/judge2/" + std::to_string(id) +
                        "/current/data/secret/big.in") == big);

  // Bytes that do not match their hash are never laid out.
  ASSERT_FALSE(stack_->Exec("UPDATE file_chunks SET data = overlay(data PLACING '\\x00'::bytea "
                            "FROM 1 FOR 1) WHERE seq = 0 AND file_id = (SELECT id FROM files "
                            "WHERE sha256 = '" + sha + "')"));
  EXPECT_EQ(ctl({"sync", std::to_string(id), "judge3"}, &out), 1) << out;
  EXPECT_NE(out.find("did not match its SHA-256 in 3 tries"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(stack_->dir().path() + "/judge3/" + std::to_string(id) +
                                       "/current"));
}

// The file cache of a replica (FILE_CACHE_DIR, FILE_CACHE_MAX), against the real database.
class FileCacheTest : public ::testing::Test {
 protected:
  void Start(const std::string& cacheDir, const std::string& max = "1GiB") {
    StackOptions options(kEveryoneReadsPolicy);
    options.serviceEnv["FILE_CACHE_DIR"] = cacheDir;
    options.serviceEnv["FILE_CACHE_MAX"] = max;
    auto port = testsupport::FreePort();
    ASSERT_FALSE(port.err);
    metricsPort_ = port.value;
    options.serviceEnv["METRICS_ADDRESS"] = "127.0.0.1:" + std::to_string(metricsPort_);
    stack_ = std::make_unique<Stack>(options);
    ASSERT_EQ(stack_->error, "");
  }

  // A new problem whose tests hold the given inputs; gives its id.
  std::int32_t Import(const std::vector<std::string>& inputs) {
    std::map<std::string, std::string> files = {{"problem.yaml", "name: cached\n"}};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      files["data/secret/" + std::to_string(i) + ".in"] = inputs[i];
      files["data/secret/" + std::to_string(i) + ".ans"] = "\n";
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ctx.AddMetadata("token", "t-admin");
    ImportPackageResponse response;
    auto writer = stack_->stub().ImportPackage(&ctx, &response);
    ImportPackageRequest header;
    header.mutable_header();
    writer->Write(header);
    const std::string archive = Zip(files);
    for (std::size_t at = 0; at < archive.size(); at += 1 << 20) {
      ImportPackageRequest chunk;
      chunk.set_chunk(archive.substr(at, 1 << 20));
      writer->Write(chunk);
    }
    writer->WritesDone();
    EXPECT_TRUE(writer->Finish().ok());
    return response.problem_id();
  }

  std::string Read(std::int32_t id, const std::string& sha, std::int64_t offset = 0) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    ctx.AddMetadata("token", "t-admin");
    problem::v1::ReadFileRequest request;
    request.set_problem_id(id);
    request.set_sha256(sha);
    request.set_offset(offset);
    auto reader = stack_->stub().ReadFile(&ctx, request);
    problem::v1::ReadFileResponse piece;
    std::string bytes;
    while (reader->Read(&piece)) bytes += piece.chunk();
    const grpc::Status finished = reader->Finish();
    EXPECT_TRUE(finished.ok()) << finished.error_message();
    return bytes;
  }

  // Reads of files from the database so far, as the service's metrics count them.
  std::int64_t DatabaseReads() {
    httplib::Client client("127.0.0.1", metricsPort_);
    auto got = client.Get("/metrics");
    EXPECT_TRUE(got && got->status == 200);
    if (!got) return -1;
    const std::string name = "\ntester_file_database_reads_total ";
    const std::size_t at = got->body.find(name);
    EXPECT_NE(at, std::string::npos) << got->body;
    if (at == std::string::npos) return -1;
    return std::stoll(got->body.substr(at + name.size()));
  }

  static std::string Noise(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      c = static_cast<char>(seed);
    }
    return bytes;
  }

  std::string CachePath(const std::string& dir, const std::string& sha) {
    return dir + "/" + sha.substr(0, 2) + "/" + sha;
  }

  TempDir dir_;
  std::unique_ptr<Stack> stack_;
  int metricsPort_ = 0;
};

TEST_F(FileCacheTest, ManyReadsOfAColdFileReadTheDatabaseOnce) {
  const std::string cache = dir_.path() + "/cache";
  Start(cache);
  const std::string big = Noise(8 << 20, 7);
  const std::string sha = zip::Sha256Hex(big);
  const std::int32_t id = Import({big});
  const std::int64_t before = DatabaseReads();
  std::vector<std::thread> readers;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = Read(id, sha); });
  }
  for (auto& t : readers) t.join();
  for (const auto& bytes : got) EXPECT_TRUE(bytes == big);
  const std::int64_t afterCold = DatabaseReads();
  EXPECT_EQ(afterCold - before, 1) << "eight readers, one database read";
  EXPECT_TRUE(ReadWhole(CachePath(cache, sha)) == big);
  // Warm: nothing from the database, also from offsets that leave a short last piece (each
  // piece is read into the memory of the one sent before it).
  EXPECT_TRUE(Read(id, sha) == big);
  for (const std::int64_t offset : {std::int64_t{1}, std::int64_t{(3 << 20) + 12345},
                                    static_cast<std::int64_t>(big.size()) - 7}) {
    EXPECT_TRUE(Read(id, sha, offset) == big.substr(static_cast<std::size_t>(offset)))
        << "from " << offset;
  }
  EXPECT_EQ(DatabaseReads(), afterCold);

  // A byte changed on disk is noticed: the file comes from the database again, and the cache
  // is mended.
  {
    std::fstream f(CachePath(cache, sha), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(12345);
    f.put(static_cast<char>(big[12345] ^ 1));
  }
  EXPECT_TRUE(Read(id, sha) == big);
  EXPECT_EQ(DatabaseReads(), afterCold + 1);
  EXPECT_TRUE(ReadWhole(CachePath(cache, sha)) == big);
  // Cut, or gone: the same.
  ASSERT_EQ(::truncate(CachePath(cache, sha).c_str(), 100), 0);
  EXPECT_TRUE(Read(id, sha) == big);
  std::filesystem::remove(CachePath(cache, sha));
  EXPECT_TRUE(Read(id, sha) == big);
  EXPECT_TRUE(ReadWhole(CachePath(cache, sha)) == big);
}

TEST_F(FileCacheTest, TheLeastRecentlyUsedLeavePastTheBound) {
  const std::string cache = dir_.path() + "/cache";
  Start(cache, "12MiB");
  const std::string a = Noise(8 << 20, 1), b = Noise(8 << 20, 2);
  const std::int32_t id = Import({a, b});
  EXPECT_TRUE(Read(id, zip::Sha256Hex(a)) == a);
  EXPECT_TRUE(std::filesystem::exists(CachePath(cache, zip::Sha256Hex(a))));
  EXPECT_TRUE(Read(id, zip::Sha256Hex(b)) == b);
  EXPECT_FALSE(std::filesystem::exists(CachePath(cache, zip::Sha256Hex(a))));
  EXPECT_TRUE(std::filesystem::exists(CachePath(cache, zip::Sha256Hex(b))));
  EXPECT_TRUE(Read(id, zip::Sha256Hex(a)) == a);
  EXPECT_FALSE(std::filesystem::exists(CachePath(cache, zip::Sha256Hex(b))));
}

TEST_F(FileCacheTest, AFolderThatCannotBeWrittenTurnsTheCacheOff) {
  dir_.Write("afile", "not a folder");
  Start(dir_.path() + "/afile/cache");
  const std::string bytes = Noise(1 << 20, 3);
  const std::int32_t id = Import({bytes});
  EXPECT_TRUE(Read(id, zip::Sha256Hex(bytes)) == bytes);
  EXPECT_TRUE(Read(id, zip::Sha256Hex(bytes)) == bytes);
  const std::string log = stack_->service().Stderr();
  std::size_t warnings = 0;
  for (std::size_t at = log.find("file cache off"); at != std::string::npos;
       at = log.find("file cache off", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << log;
}

// problemctl as a person runs it: a folder imported (zipped on the fly), its revisions shown,
// a file fetched and checked, a second import of the same folder unchanged.
TEST_F(PackageTest, ProblemctlImportsAFolderAndFetchesItsFiles) {
  for (const auto& [path, bytes] : SumsPackage()) stack_->dir().Write("sums/" + path, bytes);
  auto ctl = [this](const std::vector<std::string>& args, std::string* out) {
    std::vector<std::string> full{"-c", "exec \"$0\" \"$@\" >ctl.out", BuildBinary("problemctl"),
                                  "--address", stack_->address()};
    full.insert(full.end(), args.begin(), args.end());
    ServiceProcess process(stack_->dir().path(), Env{{"PROBLEMCTL_TOKEN", "t-admin"}}, "/bin/sh",
                           full);
    const std::optional<int> status = process.Wait(std::chrono::seconds(60));
    *out = ReadWhole(stack_->dir().path() + "/ctl.out") + process.Stderr();
    return status.value_or(-1);
  };
  std::string out;
  ASSERT_EQ(ctl({"import", "sums", "--message", "first"}, &out), 0) << out;
  const std::string id = stack_->Sql("SELECT max(id) FROM problems");
  EXPECT_NE(out.find("created problem " + id + " with revision 1"), std::string::npos) << out;

  ASSERT_EQ(ctl({"import", "sums", "--problem", id}, &out), 0) << out;
  EXPECT_NE(out.find("problem " + id + " unchanged: the package equals revision 1"),
            std::string::npos)
      << out;

  ASSERT_EQ(ctl({"revisions", id}, &out), 0) << out;
  EXPECT_NE(out.find("first"), std::string::npos) << out;
  ASSERT_EQ(ctl({"revision", id}, &out), 0) << out;
  EXPECT_NE(out.find("revision 1 of problem " + id + " (active)"), std::string::npos) << out;
  EXPECT_NE(out.find("secret/1"), std::string::npos) << out;
  EXPECT_NE(out.find("submissions/accepted/sum"), std::string::npos) << out;
  ASSERT_EQ(ctl({"revision", id, "1", "--json"}, &out), 0) << out;
  EXPECT_NE(out.find("\"manifest_sha256\": \""), std::string::npos) << out;

  const std::string sha = zip::Sha256Hex("2 3\n");
  ASSERT_EQ(ctl({"file", id, sha, "-o", "secret.in"}, &out), 0) << out;
  EXPECT_EQ(ReadWhole(stack_->dir().path() + "/secret.in"), "2 3\n");

  EXPECT_EQ(ctl({"delete-revision", id, "1"}, &out), 1);
  EXPECT_NE(out.find("FailedPrecondition"), std::string::npos) << out;
  EXPECT_EQ(ctl({"file", id, zip::Sha256Hex("nothing"), "-o", "x"}, &out), 1);
  EXPECT_NE(out.find("NotFound"), std::string::npos) << out;
}

}  // namespace
}  // namespace tester::e2e
