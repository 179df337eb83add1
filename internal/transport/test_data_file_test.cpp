#include "internal/transport/test_data_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace tester::transport {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory of its own, with unnamed (false) or named
// (true) private files.
class TestDataFileTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "test-data-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);
    TestDataFile::UseNamedFilesForTest(GetParam());
  }
  void TearDown() override {
    TestDataFile::UseNamedFilesForTest(false);
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }

  static std::set<std::string> Entries() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(".")) names.insert(e.path().filename());
    return names;
  }
  static std::string Read(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }

 private:
  fs::path dir_, previous_;
};

TEST_P(TestDataFileTest, OverlappingWritersEachPublishTheirWholeDataAndLeaveNothingElse) {
  Write("out.txt", "old");
  TestDataFile a, b;
  ASSERT_FALSE(a.Open());
  ASSERT_FALSE(b.Open());
  for (const char* chunk : {"ab", "", "cd"}) ASSERT_FALSE(a.Append(chunk));
  ASSERT_FALSE(b.Append("other"));
  // Until published nothing changes, and an unnamed file is not even seen.
  EXPECT_EQ(Read("out.txt"), "old");
  EXPECT_EQ(Entries().size(), GetParam() ? 3U : 1U);

  ASSERT_FALSE(b.Publish());
  EXPECT_EQ(Read("out.txt"), "other");
  ASSERT_FALSE(a.Publish());
  ASSERT_FALSE(a.Publish());  // idempotent
  EXPECT_EQ(Read("out.txt"), "abcd");
  EXPECT_EQ(Entries(), std::set<std::string>{"out.txt"});
}

TEST_P(TestDataFileTest, AnEmptyCopyingCreatesAnEmptyFile) {
  {
    TestDataFile file;
    ASSERT_FALSE(file.Open());
  }  // the destructor publishes
  EXPECT_TRUE(fs::exists("out.txt"));
  EXPECT_EQ(Read("out.txt"), "");
  EXPECT_EQ(Entries(), std::set<std::string>{"out.txt"});
}

TEST_P(TestDataFileTest, AFailedPublishNamesOutTxtAndLeavesNothing) {
  fs::create_directories("out.txt/keep");
  TestDataFile file;
  ASSERT_FALSE(file.Open());
  ASSERT_FALSE(file.Append("x"));
  const errors::Err err = file.Publish();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("out.txt"), std::string::npos) << err.Text();
  EXPECT_EQ(Entries(), std::set<std::string>{"out.txt"});
}

TEST_P(TestDataFileTest, TheSweepRemovesOnlyTheLeftoversOfWritersThatAreGone) {
  struct Case {
    const char* name;
    bool removed;
  };
  const Case cases[] = {
      {".out.txt.0123456789abcdef0123456789abcdef.tmp", true},  // a random name
      {".out.txt.1.0.tmp", true},                               // an earlier version's name
      {"out.txt", false},
      {".out.txt.notes", false},
      {".out.txt.ABC.tmp", false},
      {".out.txt..tmp", false},
      {"x.out.txt.1.0.tmp", false},
      {".env", false},
  };
  for (const Case& c : cases) Write(c.name, "data");
  // One held by a live writer of another process, as far as locks go.
  const std::string held = ".out.txt.1234.5.tmp";
  Write(held, "live");
  const int heldFd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(heldFd, 0);
  ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);
  // And one of this process, open while the sweep runs.
  TestDataFile live;
  ASSERT_FALSE(live.Open());
  ASSERT_FALSE(live.Append("mine"));

  RemoveTestDataLeftovers();

  const std::set<std::string> left = Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(left.count(c.name), c.removed ? 0U : 1U);
  }
  EXPECT_EQ(left.count(held), 1U);
  ::close(heldFd);
  ASSERT_FALSE(live.Publish());
  EXPECT_EQ(Read("out.txt"), "mine");
  RemoveTestDataLeftovers();
  EXPECT_EQ(Entries().count(held), 0U);
}

INSTANTIATE_TEST_SUITE_P(Files, TestDataFileTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Named" : "Unnamed";
                         });

}  // namespace
}  // namespace tester::transport
