#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/lib/zip/archive.h"
#include "internal/lib/zip/sha256.h"
#include "internal/lib/zip/stream_writer.h"
#include "internal/lib/zip/writer.h"
#include "tests/support/raw_zip.h"

namespace tester::zip {
namespace {

using testing::RawEntry;
using testing::RawZip;

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/zip_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Opens bytes as an archive.
  errors::Result<std::unique_ptr<Archive>> Open(const std::string& bytes, Limits limits = {}) {
    const std::string path = dir_ + "/a.zip";
    EXPECT_TRUE(testing::WriteFile(path, bytes));
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto archive = Archive::Open(fd, limits, {"problem.yaml"});
    ::close(fd);
    return archive;
  }

  std::string dir_;
};

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 pieces;
  pieces.Update("a");
  pieces.Update("bc");
  EXPECT_EQ(pieces.Hex(), Sha256Hex("abc"));
  EXPECT_TRUE(IsSha256Hex(Sha256Hex("x")));
  EXPECT_FALSE(IsSha256Hex("ABC"));
}

TEST_F(ZipTest, ReadsFilesInPathOrderThroughOneTopFolder) {
  auto archive = Open(RawZip({{"hello/problem.yaml", "name: x\n"},
                              {"hello/data/", "", 040755},
                              {"hello/data/b.in", "2\n"},
                              {"hello/data/a.in", "1\n"}}));
  ASSERT_FALSE(archive.err) << archive.err.Text();
  const auto& files = archive.value->Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "data/a.in");
  EXPECT_EQ(files[1].path, "data/b.in");
  EXPECT_EQ(files[2].path, "problem.yaml");
  EXPECT_EQ(archive.value->Top(), "hello/");
  auto text = archive.value->ReadAll(files[2], 100);
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value, "name: x\n");
  EXPECT_TRUE(archive.value->ReadAll(files[2], 3).err) << "bounded";
}

TEST_F(ZipTest, KeepsATopFolderBesideARootMarker) {
  auto archive = Open(RawZip({{"problem.yaml", ""}}));
  ASSERT_FALSE(archive.err);
  EXPECT_EQ(archive.value->Top(), "");
  auto nested = Open(RawZip({{"a/b/problem.yaml", ""}}));
  ASSERT_FALSE(nested.err);
  EXPECT_EQ(nested.value->Top(), "a/") << "one folder is looked through, not two";
}

TEST_F(ZipTest, RefusesUnsafeOrBrokenArchives) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  RawEntry link{"data/x.in", "/etc/passwd", 0120777};
  RawEntry fifo{"data/x.in", "", 010644};
  RawEntry encrypted{"data/x.in", "secret"};
  encrypted.encrypted = true;
  const Case cases[] = {
      {"not a zip", "this is not an archive", "not a zip archive"},
      {"absolute", RawZip({{"/etc/problem.yaml", ""}}), "/etc/problem.yaml: the path is absolute"},
      {"dot dot", RawZip({{"data/../../x", ""}}), "data/../../x: the path has a '..' component"},
      {"empty component", RawZip({{"data//x", ""}}), "data//x: the path has an empty component"},
      {"control character", RawZip({{"data/a\tb", ""}}), "the path has a control character"},
      {"duplicate", RawZip({{"a.in", "1"}, {"a.in", "2"}}), "a.in: two entries have this path"},
      {"file and folder", RawZip({{"a", "1"}, {"a/b", "2"}}), "a: two entries have this path"},
      {"symlink", RawZip({link}), "data/x.in: the entry is a symbolic link"},
      {"fifo", RawZip({fifo}), "data/x.in: the entry is a device or special file"},
      {"encrypted", RawZip({encrypted}), "data/x.in: the entry is encrypted"},
  };
  for (const Case& c : cases) {
    auto archive = Open(c.bytes);
    ASSERT_TRUE(archive.err) << c.what;
    EXPECT_NE(archive.err.Text().find(c.error), std::string::npos)
        << c.what << ": " << archive.err.Text();
  }
}

TEST_F(ZipTest, BoundsFilesSizeAndRatio) {
  Limits few;
  few.maxFiles = 2;
  auto many = Open(RawZip({{"a", ""}, {"b", ""}, {"c", ""}}), few);
  ASSERT_TRUE(many.err);
  EXPECT_NE(many.err.Text().find("3 entries, more than the 2 allowed"), std::string::npos);

  Limits small;
  small.maxUnpackedBytes = 10;
  auto big = Open(RawZip({{"a", "123456"}, {"b", "123456"}}), small);
  ASSERT_TRUE(big.err);
  EXPECT_NE(big.err.Text().find("more than the 10 bytes allowed"), std::string::npos);

  // A bomb: the header claims far more than the packed bytes could give at the ratio.
  RawEntry bomb{"data/bomb.in", std::string(1000, 'x')};
  bomb.declaredSize = 1u << 30;
  auto bombed = Open(RawZip({bomb}));
  ASSERT_TRUE(bombed.err);
  EXPECT_NE(bombed.err.Text().find("data/bomb.in: the entry unpacks to 1073741824 bytes"),
            std::string::npos)
      << bombed.err.Text();
}

TEST_F(ZipTest, AnEntryIsNeverReadPastItsHeader) {
  RawEntry liar{"a.in", std::string(5000, 'y')};
  liar.declaredSize = 100;
  auto archive = Open(RawZip({liar}));
  ASSERT_FALSE(archive.err) << archive.err.Text();
  std::size_t given = 0;
  errors::Err err = archive.value->Read(archive.value->Files()[0], [&](std::string_view piece) {
    given += piece.size();
    return errors::Err();
  });
  ASSERT_TRUE(err);
  EXPECT_LE(given, 100u);
}

TEST_F(ZipTest, WriterRoundTrip) {
  const std::string path = dir_ + "/w.zip";
  auto writer = Writer::Create(path);
  ASSERT_FALSE(writer.err);
  const std::string big(3 << 20, 'z');
  ASSERT_FALSE(writer.value->AddBytes("p/problem.yaml", "name: w\n"));
  ASSERT_FALSE(writer.value->AddBytes("p/data/big.in", big));
  ASSERT_FALSE(writer.value->Close());
  const int fd = ::open(path.c_str(), O_RDONLY);
  auto archive = Archive::Open(fd, {}, {});
  ::close(fd);
  ASSERT_FALSE(archive.err) << archive.err.Text();
  ASSERT_EQ(archive.value->Files().size(), 2u);
  Sha256 hash;
  std::size_t pieces = 0;
  ASSERT_FALSE(archive.value->Read(archive.value->Files()[0], [&](std::string_view piece) {
    EXPECT_LE(piece.size(), 1u << 20);
    ++pieces;
    hash.Update(piece);
    return errors::Err();
  }));
  EXPECT_EQ(hash.Hex(), Sha256Hex(big));
  EXPECT_GE(pieces, 3u);
}

TEST(Crc32Test, KnownValuesInPieces) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32(""), 0u);
  const std::string text(1000, 'q');
  EXPECT_EQ(Crc32(text.substr(300), Crc32(text.substr(0, 300))), Crc32(text));
}

TEST_F(ZipTest, AStreamedArchiveReadsBack) {
  std::string archive;
  StreamWriter writer([&archive](std::string_view bytes) {
    archive.append(bytes);
    return errors::Err();
  });
  const std::string big(3 << 20, 'b');
  ASSERT_FALSE(writer.Begin("problem.yaml", 8, Crc32("name: s\n")));
  ASSERT_FALSE(writer.Data("name: s\n"));
  ASSERT_FALSE(writer.Begin("data/secret/ü.in", big.size(), Crc32(big)));
  ASSERT_FALSE(writer.Data(std::string_view(big).substr(0, 1000)));
  ASSERT_FALSE(writer.Data(std::string_view(big).substr(1000)));
  ASSERT_FALSE(writer.Begin("empty", 0, 0));
  ASSERT_FALSE(writer.Finish());
  EXPECT_EQ(writer.Written(), archive.size());
  auto opened = Open(archive);
  ASSERT_FALSE(opened.err) << opened.err.Text();
  const auto& files = opened.value->Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "data/secret/ü.in");
  auto bytes = opened.value->ReadAll(files[0], 4 << 20);
  ASSERT_FALSE(bytes.err) << bytes.err.Text();
  EXPECT_TRUE(bytes.value == big);
  EXPECT_EQ(opened.value->ReadAll(files[2], 100).value, "name: s\n");

  // A wrong size is an error of the writer, not a broken archive.
  StreamWriter shortOne([](std::string_view) { return errors::Err(); });
  ASSERT_FALSE(shortOne.Begin("a", 5, 0));
  ASSERT_FALSE(shortOne.Data("abc"));
  EXPECT_TRUE(shortOne.Finish());
}

}  // namespace
}  // namespace tester::zip
