#include "internal/lib/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "internal/lib/config/dotenv.h"

extern char** environ;

namespace tester::config {

void PrintTo(const Config& c, std::ostream* os) {
  *os << "{Env=" << Quote(c.Env) << " Pandoc=" << Quote(c.Pandoc) << " Auth=" << Quote(c.Auth)
      << " Address=" << Quote(c.Address) << " PostgresDSN=" << Quote(c.PostgresDSN) << "}";
}

namespace {

namespace fs = std::filesystem;
using Vars = std::vector<std::pair<const char*, const char*>>;

// Every variable these tests touch; each test starts with all of them unset.
constexpr const char* kVariables[] = {"ENV",
                                      "PANDOC",
                                      "AUTH",
                                      "ADDRESS",
                                      "POSTGRES_DSN",
                                      "AUTH_TIMEOUT",
                                      "PANDOC_TIMEOUT",
                                      "POSTGRES_TX_TIMEOUT",
                                      "POSTGRES_MAX_CONNS",
                                      "SHUTDOWN_DRAIN",
                                      "CONFIG_TEST_HOST",
                                      "CONFIG_TEST_ENV_ONLY",
                                      "CONFIG_TEST_EXTRA"};

const Vars kAllSet = {{"ENV", "dev"},
                      {"PANDOC", "http://pandoc:3030/"},
                      {"AUTH", "session:50051"},
                      {"ADDRESS", ":8080"},
                      {"POSTGRES_DSN", "postgres://u@db/tester"}};
const Config kAllSetConfig{"dev", "http://pandoc:3030/", "session:50051", ":8080",
                           "postgres://u@db/tester"};

// Runs each test in a fresh temporary working directory with the configuration variables
// unset, and puts the directory and the variables back afterwards.
class ReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "config_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::current_path(dir_);
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
  }

  static void SetVars(const Vars& vars) {
    for (const auto& [name, value] : vars) ASSERT_EQ(::setenv(name, value, 1), 0) << name;
  }

  static void WriteDotenv(const std::string& text) {
    std::ofstream(".env", std::ios::binary) << text;
  }

 private:
  fs::path oldCwd_;
  fs::path dir_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(ReadConfigTest, FillsFieldsOrFailsWithTheLoaderMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> dotenv;  // nullopt: no ".env" at all
    Vars env;
    Config want;
    std::string wantErr;
  };
  const Case cases[] = {
      {"no .env although every variable is set",
       std::nullopt,
       kAllSet,
       {},
       "open .env: no such file or directory"},
      {"empty .env, every variable in the environment", "", kAllSet, kAllSetConfig, ""},
      {".env wins over the environment",
       "PANDOC=http://file/\nexport ADDRESS = 127.0.0.1:9090 # local\n",
       kAllSet,
       {"dev", "http://file/", "session:50051", "127.0.0.1:9090", "postgres://u@db/tester"},
       ""},
      {".env alone",
       "ENV=prod\nPANDOC=p\nAUTH=a\nADDRESS=:1\nPOSTGRES_DSN=host=db user=u\n",
       {},
       {"prod", "p", "a", ":1", "host=db user=u"},
       ""},
      {"the bounds on waits have defaults and can be set",
       "AUTH_TIMEOUT=750ms\nPANDOC_TIMEOUT=0\nPOSTGRES_MAX_CONNS=20\n",
       kAllSet,
       {"dev", "http://pandoc:3030/", "session:50051", ":8080", "postgres://u@db/tester", "750ms",
        "0", "30s", "20"},
       ""},
      {"references see earlier lines, not the environment",
       "CONFIG_TEST_HOST=db\nPOSTGRES_DSN=\"postgres://${CONFIG_TEST_HOST}/t\"\n"
       "AUTH=$CONFIG_TEST_ENV_ONLY\nPANDOC='$CONFIG_TEST_HOST'\nADDRESS=:1",
       {{"CONFIG_TEST_ENV_ONLY", "from-env"}, {"AUTH", "overwritten"}},
       {"prod", "$CONFIG_TEST_HOST", "", ":1", "postgres://db/t"},
       ""},
      {"values are taken as they stand",
       "PANDOC=\" http://x/ \"\nAUTH='  '",
       kAllSet,
       {"dev", " http://x/ ", "  ", ":8080", "postgres://u@db/tester"},
       ""},
      {"only the first missing field is named",
       "",
       {{"AUTH", "a"}, {"POSTGRES_DSN", "d"}},
       {},
       R"(field "Pandoc" is required but the value is not provided)"},
      {"the field's name, not the variable's",
       "",
       {{"PANDOC", "p"}, {"ADDRESS", ":1"}, {"POSTGRES_DSN", "d"}},
       {},
       R"(field "Auth" is required but the value is not provided)"},
      {"last field missing",
       "PANDOC=p\nAUTH=a\nADDRESS=:1",
       {},
       {},
       R"(field "PostgresDSN" is required but the value is not provided)"},
      {"present but empty passes",
       "",
       {{"PANDOC", ""}, {"AUTH", ""}, {"ADDRESS", ""}, {"POSTGRES_DSN", ""}},
       {"prod", "", "", "", ""},
       ""},
      {"ENV present but empty stays empty",
       "ENV=\n",
       kAllSet,
       {"", "http://pandoc:3030/", "session:50051", ":8080", "postgres://u@db/tester"},
       ""},
      {"syntax error",
       "PANDOC=p\nBAD-NAME=2\n",
       kAllSet,
       {},
       R"(config file parsing error: unexpected character '-' in variable name near "BAD-NAME=2\n")"},
      {"unterminated quote",
       "PANDOC=\"p\n",
       kAllSet,
       {},
       R"(config file parsing error: unterminated quoted value "p)"},
      {"a byte order mark before the first line",
       "\xEF\xBB\xBFPANDOC=http://file/\n",
       kAllSet,
       {"dev", "http://file/", "session:50051", ":8080", "postgres://u@db/tester"},
       ""},
      {"a long line quoted only in part",
       "PANDOC=p\nBAD-DSN=postgres://user:" + std::string(200, 's') + "@db\n",
       kAllSet,
       {},
       R"(config file parsing error: unexpected character '-' in variable name near )"
       R"("BAD-DSN=postgres://user:)" +
           std::string(56, 's') + "\"..."},
      {"statement without a name",
       "PANDOC=p\nJUSTNAME",
       kAllSet,
       {},
       "config file parsing error: set environment: setenv: invalid argument"},
      {"value with a NUL byte",
       std::string("PANDOC=a\0b", 10),
       kAllSet,
       {},
       "config file parsing error: set environment: setenv: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : kVariables) ::unsetenv(name);
    fs::remove(".env");
    SetVars(c.env);
    if (c.dotenv) WriteDotenv(*c.dotenv);

    auto got = ReadConfig();
    EXPECT_EQ(got.err.Text(), c.wantErr);
    EXPECT_EQ(got.value, c.want);
  }
}

TEST_F(ReadConfigTest, SetsEveryPairIntoTheEnvironment) {
  SetVars(kAllSet);
  WriteDotenv("CONFIG_TEST_EXTRA=seen by others\nPANDOC=http://file/\n");
  auto got = ReadConfig();
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_NE(std::getenv("CONFIG_TEST_EXTRA"), nullptr);
  EXPECT_STREQ(std::getenv("CONFIG_TEST_EXTRA"), "seen by others");
  EXPECT_STREQ(std::getenv("PANDOC"), "http://file/");
}

// Setting the pairs one by one took time in their number squared (200,000: minutes). The
// bound is far above what a slow machine needs (about a second here).
TEST_F(ReadConfigTest, ManyStatementsAreSetInLinearTime) {
  SetVars(kAllSet);
  char** const before = environ;  // unsetting 200,000 variables one by one would be slow again
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    text += "CONFIG_TEST_MANY_" + std::to_string(i) + "=value " + std::to_string(i) + "\n";
  }
  WriteDotenv(text + "CONFIG_TEST_EXTRA=last\n");
  const auto start = std::chrono::steady_clock::now();
  auto got = ReadConfig();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_STREQ(std::getenv("CONFIG_TEST_MANY_199999"), "value 199999");
  EXPECT_STREQ(std::getenv("CONFIG_TEST_EXTRA"), "last");
  EXPECT_LT(took, std::chrono::seconds(20));
  environ = before;
}

TEST_F(ReadConfigTest, DotenvThatIsADirectoryFailsAtRead) {
  SetVars(kAllSet);
  fs::create_directory(".env");
  auto got = ReadConfig();
  EXPECT_EQ(got.err.Text(), "read .env: is a directory");
}

TEST_F(ReadConfigTest, UnreadableDotenvNamesTheOpen) {
  SetVars(kAllSet);
  WriteDotenv("");
  ASSERT_EQ(::chmod(".env", 0), 0);
  if (::access(".env", R_OK) != 0) {
    auto got = ReadConfig();
    EXPECT_EQ(got.err.Text(), "open .env: permission denied");
    return;
  }
  // Root reads any file: the read is tried by a child that has given up root first, with
  // the directory opened to it so that the file's own bits are what refuses it.
  ASSERT_EQ(::chmod(".", 0755), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    auto got = ReadConfig();
    _exit(got.err.Text() == "open .env: permission denied" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error; 3: could not leave root";
}

TEST(LimitSettingTest, CountsAndDurationsReadOrNameTheSetting) {
  using std::chrono::milliseconds;
  struct Case {
    const char* text;
    std::optional<milliseconds> duration;  // nullopt: refused
    std::optional<int> count;
  };
  const Case cases[] = {
      {"0", milliseconds(0), 0},
      {"250ms", milliseconds(250), std::nullopt},
      {"60s", milliseconds(60'000), std::nullopt},
      {"2m", milliseconds(120'000), std::nullopt},
      {"1h", milliseconds(3'600'000), std::nullopt},
      {"256", std::nullopt, 256},
      {"2147483647", std::nullopt, 2147483647},
      {"2147483648", std::nullopt, std::nullopt},
      {"30", std::nullopt, 30},  // a duration needs its unit
      {"", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"1.5s", std::nullopt, std::nullopt},
      {"10 s", std::nullopt, std::nullopt},
      {"5d", std::nullopt, std::nullopt},
      {"876000h", milliseconds(876'000LL * 3'600'000), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto [d, dErr] = ParseDuration("T", c.text);
    if (c.duration) {
      EXPECT_FALSE(dErr);
      EXPECT_EQ(d, *c.duration);
    } else {
      EXPECT_EQ(dErr.Text(), "T: bad duration \"" + std::string(c.text) + "\"");
    }
    auto [n, nErr] = ParseCount("N", c.text);
    if (c.count) {
      EXPECT_FALSE(nErr);
      EXPECT_EQ(n, *c.count);
    } else {
      EXPECT_EQ(nErr.Text(), "N: bad count \"" + std::string(c.text) + "\"");
    }
  }
}

// Past the longest duration the clock can take, a bound is refused rather than overflowing
// into one that ends every wait at once.
TEST(LimitSettingTest, DurationsPastTheClocksRangeAreRefused) {
  for (const char* text : {"876001h", "2562047h", "2147483647h", "52560001m", "2147483647m"}) {
    SCOPED_TRACE(text);
    auto [d, err] = ParseDuration("PANDOC_TIMEOUT", text);
    EXPECT_EQ(err.Text(), "PANDOC_TIMEOUT: duration \"" + std::string(text) +
                              "\" is too long (at most 876000h)");
  }
  // The longest one added to the clock does not overflow it.
  const auto far = std::chrono::system_clock::now() + kMaxDuration;
  EXPECT_GT(far, std::chrono::system_clock::now());
  const auto farSteady = std::chrono::steady_clock::now() + kMaxDuration;
  EXPECT_GT(farSteady, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace tester::config
