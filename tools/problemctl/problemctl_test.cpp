#include "tools/problemctl/problemctl.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "proto/problem/v1/problem.grpc.pb.h"
#include "tools/problemctl/args.h"
#include "tools/problemctl/download_target.h"
#include "tools/problemctl/format.h"
#include "tools/problemctl/progress.h"

namespace tester::problemctl {
namespace {

using namespace std::chrono_literals;

// ---- argument parsing ----------------------------------------------------------------

struct ParseCase {
  // Passed to SCOPED_TRACE, so a failed check inside the shared loop says which row it belongs to.
  std::string name;
  std::vector<std::string> args;
  Env env;
  std::string wantErr;  // a part of the usage error; empty: the parse succeeds
  // Runs only when wantErr is empty and the parse succeeded. The default does nothing, which lets
  // an error row end after wantErr.
  std::function<void(const Options&)> check = [](const Options&) {};
};

// A complete create command: the command word, then strict pairs of a flag and its value.
// createWithout relies on that pairing, so a switch without a value cannot be added here without
// changing it.
const std::vector<std::string> kCreateArgs = {
    "create", "--name",         "A + B", "--statement", "a.tex",    "--time-limit",
    "1000",   "--memory-limit", "256",   "--tests",     "tests.txt"};

// Appends to the full command, so a flag that kCreateArgs already has appears twice. The rows with
// a bad limit depend on this: --time-limit comes first as 1000 and then as 1e3, and the parse must
// still fail on the second value.
std::vector<std::string> createWith(std::vector<std::string> extra) {
  std::vector<std::string> args = kCreateArgs;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Removes one flag together with its value, leaving a command that is complete but for that flag.
// For "--name" the result goes straight from "create" to "--statement". A flag that is not in the
// list gives back the whole command.
std::vector<std::string> createWithout(const std::string& flag) {
  std::vector<std::string> args;
  for (std::size_t i = 0; i < kCreateArgs.size(); ++i) {
    // The step inside this branch and the loop's own step together move past two elements. With
    // one step only, the value would stay behind as a stray positional argument and the parse
    // would fail for another reason than the one under test.
    if (kCreateArgs[i] == flag) {
      ++i;  // and its value
      continue;
    }
    args.push_back(kCreateArgs[i]);
  }
  return args;
}

TEST(ParseArgs, Table) {
  const std::vector<ParseCase> cases = {
      {"global flags before the command",
       {"--address", "h:1", "--token", "t1", "--timeout", "5s", "read", "7"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Read);
         EXPECT_EQ(o.address, "h:1");
         EXPECT_EQ(o.token, "t1");
         EXPECT_EQ(o.timeout, 5s);
         EXPECT_EQ(o.id, 7);
         EXPECT_FALSE(o.json);
       }},
      {"global flags after the command, with =",
       {"read", "7", "--address=h:2", "--timeout=500ms", "--json"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.address, "h:2");
         EXPECT_EQ(o.timeout, 500ms);
         EXPECT_TRUE(o.json);
       }},
      {"defaults without flags or environment",
       {"delete", "3"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Delete);
         EXPECT_EQ(o.address, "127.0.0.1:50051");
         EXPECT_EQ(o.token, "");
         EXPECT_EQ(o.timeout, 30s);
         EXPECT_EQ(o.id, 3);
       }},
      {"environment fallbacks",
       {"delete", "3"},
       {{"PROBLEMCTL_ADDRESS", "env:9"}, {"PROBLEMCTL_TOKEN", "envtok"}},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.address, "env:9");
         EXPECT_EQ(o.token, "envtok");
       }},
      {"flags beat the environment",
       {"delete", "3", "--address", "flag:1", "--token", "flagtok"},
       {{"PROBLEMCTL_ADDRESS", "env:9"}, {"PROBLEMCTL_TOKEN", "envtok"}},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.address, "flag:1");
         EXPECT_EQ(o.token, "flagtok");
       }},
      {"empty environment values count as unset",
       {"read", "1"},
       {{"PROBLEMCTL_ADDRESS", ""}},
       "",
       [](const Options& o) { EXPECT_EQ(o.address, "127.0.0.1:50051"); }},
      {"create with defaults",
       kCreateArgs,
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Create);
         EXPECT_EQ(o.create.name, "A + B");
         EXPECT_EQ(o.create.statementPath, "a.tex");
         EXPECT_EQ(o.create.testsPath, "tests.txt");
         EXPECT_EQ(o.create.timeLimit, 1000);
         EXPECT_EQ(o.create.memoryLimit, 256);
         EXPECT_EQ(o.create.chunkSize, 1 << 20);
         EXPECT_EQ(o.timeout, 1h);
       }},
      {"create with a chunk size and global flags first",
       [] {
         std::vector<std::string> args = {"--token", "t", "--timeout", "2m"};
         for (const std::string& a : createWith({"--chunk-size", "64K"})) args.push_back(a);
         return args;
       }(),
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.create.chunkSize, 65536);
         EXPECT_EQ(o.timeout, 2min);
         EXPECT_EQ(o.token, "t");
       }},
      {"largest chunk size",
       createWith({"--chunk-size", std::to_string(kMaxChunkSize)}),
       {},
       "",
       [](const Options& o) { EXPECT_EQ(o.create.chunkSize, kMaxChunkSize); }},
      {"--help wins over values that do not parse",
       {"create", "--time-limit", "soon", "--help"},
       {},
       "",
       [](const Options& o) {
         EXPECT_TRUE(o.help);
         EXPECT_EQ(o.command, Command::Create);
       }},
      {"-h without a command",
       {"-h"},
       {},
       "",
       [](const Options& o) {
         EXPECT_TRUE(o.help);
         EXPECT_EQ(o.command, Command::None);
       }},
      {"several replicas, round robin",
       {"read", "1", "--address", "ipv4:127.0.0.1:1,127.0.0.1:2", "--lb", "round_robin"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.address, "ipv4:127.0.0.1:1,127.0.0.1:2");
         EXPECT_EQ(o.lb, "round_robin");
       }},
      {"-- ends the flags",
       {"read", "--", "12"},
       {},
       "",
       [](const Options& o) { EXPECT_EQ(o.id, 12); }},

      {"no command", {"--token", "t"}, {}, "no command given"},
      {"unknown command", {"lists"}, {}, "unknown command \"lists\""},
      {"unknown flag", {"read", "1", "--verbose"}, {}, "unknown flag --verbose"},
      {"single-dash flag", {"read", "1", "-v"}, {}, "unknown flag \"-v\""},
      {"flag without its value", {"read", "1", "--address"}, {}, "--address needs a value"},
      {"empty address", {"read", "1", "--address="}, {}, "--address needs a value"},
      {"value given to a switch", {"read", "1", "--json=yes"}, {}, "--json takes no value"},
      {"flag of another command", {"delete", "1", "--json"}, {}, "--json does not apply to delete"},
      {"create flag on read", {"read", "1", "--name", "x"}, {}, "--name does not apply to read"},
      {"id missing", {"read"}, {}, "read takes exactly one problem id"},
      {"two ids", {"delete", "1", "2"}, {}, "delete takes exactly one problem id"},
      {"id not a number", {"read", "abc"}, {}, "invalid problem id \"abc\""},
      {"id with trailing garbage", {"read", "12x"}, {}, "invalid problem id"},
      {"id zero", {"read", "0"}, {}, "invalid problem id \"0\""},
      {"negative id after --", {"read", "--", "-4"}, {}, "invalid problem id \"-4\""},
      {"id beyond int32", {"read", "2147483648"}, {}, "invalid problem id"},
      {"unknown load-balancing policy",
       {"read", "1", "--lb", "random"},
       {},
       "unknown load-balancing policy \"random\""},
      {"bad timeout", {"read", "1", "--timeout", "10"}, {}, "flag --timeout: invalid duration"},
      {"token that metadata cannot carry", {"read", "1", "--token", "a\nb"}, {}, "cannot be sent"},
      {"create without --name", createWithout("--name"), {}, "create needs --name"},
      {"create without --statement", createWithout("--statement"), {}, "create needs --statement"},
      {"create without --tests", createWithout("--tests"), {}, "create needs --tests"},
      {"create without --time-limit", createWithout("--time-limit"), {}, "needs --time-limit"},
      {"create without --memory-limit",
       createWithout("--memory-limit"),
       {},
       "needs --memory-limit"},
      {"create with an argument", createWith({"extra"}), {}, "create takes no arguments"},
      {"time limit not a number",
       createWith({"--time-limit", "1e3"}),
       {},
       "invalid --time-limit \"1e3\""},
      {"negative memory limit",
       createWith({"--memory-limit", "-5"}),
       {},
       "invalid --memory-limit \"-5\""},
      {"chunk size over the message limit",
       createWith({"--chunk-size", "4M"}),
       {},
       "invalid --chunk-size \"4M\""},
      {"chunk size one byte too many",
       createWith({"--chunk-size", std::to_string(kMaxChunkSize + 1)}),
       {},
       "invalid --chunk-size"},
      {"chunk size zero", createWith({"--chunk-size", "0"}), {}, "invalid --chunk-size"},
      {"chunk size unknown suffix", createWith({"--chunk-size", "1G"}), {}, "invalid --chunk-size"},
      {"name that is not UTF-8", createWith({"--name", "caf\xe9"}), {}, "--name is not UTF-8"},

      {"create with groups in order, both spellings",
       createWith({"--group", "each_test:3", "--group=COMPLETE_GROUP:0", "--group",
                   "complete_group:2147483647"}),
       {},
       "",
       [](const Options& o) {
         ASSERT_EQ(o.create.groups.size(), 3u);
         EXPECT_EQ(o.create.groups[0].strategy, problem::v1::EACH_TEST);
         EXPECT_EQ(o.create.groups[0].amount, 3);
         EXPECT_EQ(o.create.groups[1].strategy, problem::v1::COMPLETE_GROUP);
         EXPECT_EQ(o.create.groups[1].amount, 0);
         EXPECT_EQ(o.create.groups[2].amount, 2147483647);
       }},
      {"create without groups",
       kCreateArgs,
       {},
       "",
       [](const Options& o) { EXPECT_TRUE(o.create.groups.empty()); }},
      {"group without amount", createWith({"--group", "each_test"}), {}, "invalid --group"},
      {"group with empty amount", createWith({"--group", "each_test:"}), {}, "invalid --group"},
      {"group with negative amount",
       createWith({"--group", "each_test:-1"}),
       {},
       "invalid --group"},
      {"group amount beyond int32",
       createWith({"--group", "each_test:2147483648"}),
       {},
       "invalid --group"},
      {"group with unknown strategy", createWith({"--group", "all:3"}), {}, "invalid --group"},
      {"group with the unspecified enum name",
       createWith({"--group", "TESTING_STRATEGY_UNSPECIFIED:3"}),
       {},
       "invalid --group"},
      {"group strategy in mixed case",
       createWith({"--group", "Each_Test:3"}),
       {},
       "invalid --group"},
      {"group on update",
       {"update", "1", "--group", "each_test:1"},
       {},
       "--group does not apply to update"},

      {"list with defaults",
       {"list"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::List);
         EXPECT_EQ(o.list.pageSize, 0);
         EXPECT_EQ(o.list.pageToken, "");
         EXPECT_FALSE(o.list.all);
         EXPECT_FALSE(o.json);
         EXPECT_EQ(o.view, View::Basic);
         EXPECT_EQ(o.timeout, 30s);
       }},
      {"list with every flag",
       {"list", "--page-size", "7", "--page-token=abc", "--all", "--json", "--view", "full"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.list.pageSize, 7);
         EXPECT_EQ(o.list.pageToken, "abc");
         EXPECT_TRUE(o.list.all);
         EXPECT_TRUE(o.json);
         EXPECT_EQ(o.view, View::Full);
       }},
      {"page size above the server's cap is sent as is",
       {"list", "--page-size", "5000"},
       {},
       "",
       [](const Options& o) { EXPECT_EQ(o.list.pageSize, 5000); }},
      {"page size zero", {"list", "--page-size", "0"}, {}, "invalid --page-size \"0\""},
      {"negative page size", {"list", "--page-size=-1"}, {}, "invalid --page-size"},
      {"list takes no id", {"list", "3"}, {}, "list takes no arguments, got \"3\""},
      {"unknown view", {"list", "--view", "FULL"}, {}, "invalid --view \"FULL\""},
      {"--all with a value", {"list", "--all=yes"}, {}, "--all takes no value"},
      {"--page-size on read", {"read", "1", "--page-size", "3"}, {}, "does not apply to read"},
      {"read in the full view",
       {"read", "4", "--view=full"},
       {},
       "",
       [](const Options& o) { EXPECT_EQ(o.view, View::Full); }},
      {"--view on delete", {"delete", "4", "--view", "full"}, {}, "does not apply to delete"},

      {"update with every field",
       {"update", "9", "--name", "B", "--statement", "b.tex", "--time-limit", "2000",
        "--memory-limit", "128"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Update);
         EXPECT_EQ(o.id, 9);
         EXPECT_EQ(o.create.name, "B");
         EXPECT_EQ(o.create.statementPath, "b.tex");
         EXPECT_EQ(o.create.timeLimit, 2000);
         EXPECT_EQ(o.create.memoryLimit, 128);
         EXPECT_EQ(o.timeout, 30s);
       }},
      {"update without --memory-limit",
       {"update", "9", "--name", "B", "--statement", "b.tex", "--time-limit", "2000"},
       {},
       "update needs --memory-limit"},
      {"update without an id",
       {"update", "--name", "B", "--statement", "b.tex", "--time-limit", "1", "--memory-limit",
        "1"},
       {},
       "update takes exactly one problem id"},
      {"update with tests",
       {"update", "9", "--tests", "t.txt"},
       {},
       "--tests does not apply to update"},

      {"tests to a file, short flag",
       {"tests", "5", "-o", "out.bin"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Tests);
         EXPECT_EQ(o.id, 5);
         EXPECT_EQ(o.outputPath, "out.bin");
         EXPECT_EQ(o.timeout, 1h);
       }},
      {"tests to standard output, long flag",
       {"tests", "--output=-", "5"},
       {},
       "",
       [](const Options& o) { EXPECT_EQ(o.outputPath, "-"); }},
      {"tests without -o", {"tests", "5"}, {}, "tests needs -o FILE"},
      {"tests with an empty -o", {"tests", "5", "-o", ""}, {}, "tests needs -o FILE"},
      {"-o without its value", {"tests", "5", "-o"}, {}, "--output needs a value"},
      {"tests without an id", {"tests", "-o", "x"}, {}, "tests takes exactly one problem id"},
      {"-o on read", {"read", "5", "-o", "x"}, {}, "--output does not apply to read"},

      {"import into a problem",
       {"import", "pkg.zip", "--problem", "4", "--activate", "--message", "fix test 3"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Import);
         EXPECT_EQ(o.package.path, "pkg.zip");
         EXPECT_EQ(o.package.problemId, 4);
         EXPECT_TRUE(o.package.activate);
         EXPECT_EQ(o.package.message, "fix test 3");
         EXPECT_EQ(o.timeout, 1h);
       }},
      {"import of a new problem",
       {"import", "dir"},
       {},
       "",
       [](const Options& o) { EXPECT_EQ(o.package.problemId, 0); }},
      {"import without a package", {"import"}, {}, "import takes exactly one FILE.zip or folder"},
      {"import --problem 0", {"import", "p.zip", "--problem", "0"}, {}, "invalid --problem \"0\""},
      {"--activate on revision", {"revision", "1", "--activate"}, {}, "does not apply to revision"},
      {"revision, the active one",
       {"revision", "3", "--json"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.id, 3);
         EXPECT_EQ(o.package.revision, 0);
         EXPECT_TRUE(o.json);
       }},
      {"revision N",
       {"revision", "3", "2"},
       {},
       "",
       [](const Options& o) { EXPECT_EQ(o.package.revision, 2); }},
      {"activate", {"activate", "3", "2"}, {}, "",
       [](const Options& o) { EXPECT_EQ(o.package.revision, 2); }},
      {"activate without a revision", {"activate", "3"}, {}, "activate takes a problem id and a revision"},
      {"delete-revision 0", {"delete-revision", "3", "0"}, {}, "invalid revision \"0\""},
      {"file to standard output",
       {"file", "3", "ab12", "-o", "-"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::File);
         EXPECT_EQ(o.package.sha256, "ab12");
         EXPECT_EQ(o.outputPath, "-");
       }},
      {"file without -o", {"file", "3", "ab12"}, {}, "file needs -o FILE"},
      {"sync with its flags",
       {"sync", "3", "/var/judge", "--revision", "2", "--max-size", "10G", "--jobs", "8"},
       {},
       "",
       [](const Options& o) {
         EXPECT_EQ(o.command, Command::Sync);
         EXPECT_EQ(o.id, 3);
         EXPECT_EQ(o.package.path, "/var/judge");
         EXPECT_EQ(o.package.revision, 2);
         EXPECT_EQ(o.package.maxSize, std::int64_t{10} << 30);
         EXPECT_EQ(o.package.jobs, 8);
       }},
      {"sync without a folder", {"sync", "3"}, {}, "sync takes a problem id and a folder"},
      {"sync --max-size 0", {"sync", "3", "d", "--max-size", "0"}, {}, "invalid --max-size"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Result<Options> got = ParseArgs(c.args, c.env);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(got.err) << got.err.Text();
      c.check(got.value);
    } else {
      ASSERT_TRUE(got.err);
      EXPECT_NE(got.err.Text().find(c.wantErr), std::string::npos) << got.err.Text();
    }
  }
}

// Units may be combined and are added up, as in 1h30m = 90 minutes, and a fraction may lack its
// leading digit, as in .5s = 500 ms. The last row is about range: 99999999999 hours are about
// 3.6e23 ns, far over the 9.2e18 or so that a signed 64-bit count holds, so it must be an error
// and not a wrapped value.
TEST(ParseDuration, Table) {
  const struct {
    std::string text;
    std::chrono::nanoseconds want;  // zero: an error
  } cases[] = {
      {"10s", 10s},     {"500ms", 500ms}, {"2m", 2min}, {"1h30m", 90min}, {"1m30s", 90s},
      {"1.5s", 1500ms}, {"250us", 250us}, {"7ns", 7ns}, {".5s", 500ms},   {"1h0m0.001s", 1h + 1ms},
      {"", 0ns},        {"10", 0ns},      {"s", 0ns},   {"-1s", 0ns},     {"0s", 0ns},
      {"1.2.3s", 0ns},  {"10x", 0ns},     {"1sm", 0ns}, {"1 s", 0ns},     {"99999999999h", 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const errors::Result<std::chrono::nanoseconds> got = ParseDuration(c.text);
    // Zero can mark an error row because no valid input yields it: "0s" itself has to be refused.
    if (c.want == 0ns) {
      EXPECT_TRUE(got.err);
    } else {
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value, c.want);
    }
  }
}

// ---- output --------------------------------------------------------------------------

google::protobuf::Timestamp timestamp(std::int64_t seconds, std::int32_t nanos = 0) {
  // The values go in unchecked, which lets a test build times outside the valid range, such as
  // nanos -1.
  google::protobuf::Timestamp time;
  time.set_seconds(seconds);
  time.set_nanos(nanos);
  return time;
}

constexpr std::int64_t kSomeTime = 1798191198;  // 2026-12-25T09:33:18Z

// The problem most output tests start from. The name has five Cyrillic letters that take ten bytes
// in UTF-8, which exposes code that counts bytes as characters. The update time is left unset so
// that the "(none)" and null forms are covered.
ProblemReply sampleProblem() {
  ProblemReply problem;
  problem.set_id(42);
  problem.set_name("Сумма");
  problem.set_description("\\section{A+B}\nSum two numbers.");
  problem.set_time_limit(1000);
  problem.set_memory_limit(256);
  *problem.mutable_created_at() = timestamp(kSomeTime);
  return problem;
}

TEST(Format, Timestamps) {
  // The rows walk the edges of the range. -62135596800 is the first second of year 1 and still
  // prints, while 253402300800 is one second after the end of year 9999 and does not. A fraction
  // loses its trailing zeros, so 500000000 ns print as .5, but 1 ns needs all nine digits.
  const struct {
    std::string name;
    google::protobuf::Timestamp time;
    std::string want;
  } cases[] = {
      {"whole second", timestamp(kSomeTime), "2026-12-25T09:33:18Z"},
      {"fraction keeps its significant digits", timestamp(kSomeTime, 500'000'000),
       "2026-12-25T09:33:18.5Z"},
      {"nanoseconds", timestamp(kSomeTime, 1), "2026-12-25T09:33:18.000000001Z"},
      {"epoch", timestamp(0), "1970-01-01T00:00:00Z"},
      {"before the epoch", timestamp(-1), "1969-12-31T23:59:59Z"},
      {"first representable second", timestamp(-62135596800), "0001-01-01T00:00:00Z"},
      {"beyond year 9999", timestamp(253402300800), "invalid time (seconds 253402300800, nanos 0)"},
      {"negative nanos", timestamp(0, -1), "invalid time (seconds 0, nanos -1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTimestamp(c.time), c.want);
  }
}

TEST(Format, HumanShowsFieldsThenStatement) {
  // Compares the whole text, so padding, field order and the blank line before the statement are
  // all part of the contract.
  EXPECT_EQ(FormatProblem(sampleProblem()),
            "id:            42\n"
            "name:          Сумма\n"
            "time limit:    1000 ms\n"
            "memory limit:  256 MB\n"
            "created at:    2026-12-25T09:33:18Z\n"
            "updated at:    (none)\n"
            "\n"
            "\\section{A+B}\nSum two numbers.\n");
  // With an empty description the blank separator line has to go as well, which is why two
  // newlines in a row must not occur.
  ProblemReply empty;
  EXPECT_EQ(FormatProblem(empty).find("\n\n"), std::string::npos) << "no statement, no gap";
}

TEST(Format, JsonHasEveryFieldAndNullForAbsentTimes) {
  ProblemReply problem = sampleProblem();
  // Both sides are parsed before they are compared, so key order and spacing in the output do not
  // matter here, only keys and values.
  const nlohmann::json got = nlohmann::json::parse(ProblemJson(problem));
  EXPECT_EQ(got, nlohmann::json::parse(R"({
    "id": 42, "name": "Сумма", "description": "\\section{A+B}\nSum two numbers.",
    "time_limit": 1000, "memory_limit": 256,
    "created_at": "2026-12-25T09:33:18Z", "updated_at": null})"));

  // An empty message must still give all its keys: numbers as 0, strings as "", and times as null.
  // A reader of the JSON can then rely on a key being there.
  const nlohmann::json none = nlohmann::json::parse(ProblemJson(ProblemReply()));
  EXPECT_TRUE(none.at("created_at").is_null());
  EXPECT_TRUE(none.at("updated_at").is_null());
  EXPECT_EQ(none.at("id"), 0);
  EXPECT_EQ(none.at("name"), "");

  problem.set_name("bad \xff byte");  // a peer that sent a broken string must not crash us
  // The broken byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD, and the text around it is
  // kept.
  EXPECT_EQ(nlohmann::json::parse(ProblemJson(problem)).at("name"), "bad \xEF\xBF\xBD byte");
}

// sampleProblem plus the fields that only the full view shows. The numbers are picked up by
// several tests: the groups hold 3 + 5 = 8 tests, the HTML is 12 bytes long, and 1536 bytes are
// 1.5 KiB.
ProblemReply fullProblem() {
  ProblemReply problem = sampleProblem();
  auto* group = problem.add_test_groups();
  group->set_testing_strategy(problem::v1::EACH_TEST);
  group->set_test_amount(3);
  group = problem.add_test_groups();
  group->set_testing_strategy(problem::v1::COMPLETE_GROUP);
  group->set_test_amount(5);
  problem.set_statement_html("<h1>A+B</h1>");
  problem.set_test_data_size(1536);
  return problem;
}

TEST(Format, FullViewAddsGroupsSizesAndHtml) {
  EXPECT_EQ(FormatProblem(fullProblem(), View::Full),
            "id:            42\n"
            "name:          Сумма\n"
            "time limit:    1000 ms\n"
            "memory limit:  256 MB\n"
            "created at:    2026-12-25T09:33:18Z\n"
            "updated at:    (none)\n"
            "test groups:   each_test 3, complete_group 5\n"
            "test data:     1.5 KiB (1536 bytes)\n"
            "html:          12 B\n"
            "\n"
            "\\section{A+B}\nSum two numbers.\n");
  // The extra fields are filled in here and still must not appear, so it is the requested view
  // that decides and not whether a field has a value.
  EXPECT_EQ(FormatProblem(fullProblem(), View::Basic), FormatProblem(sampleProblem()))
      << "the basic view shows none of it";
  // The opposite case: the full view of a problem without these fields keeps their lines and
  // prints "(none)", where the basic view leaves them out.
  const std::string none = FormatProblem(sampleProblem(), View::Full);
  EXPECT_NE(none.find("test groups:   (none)\ntest data:     (none)\nhtml:          (none)\n"),
            std::string::npos)
      << none;

  EXPECT_EQ(nlohmann::json::parse(ProblemJson(fullProblem(), View::Full)),
            nlohmann::json::parse(R"({
    "id": 42, "name": "Сумма", "description": "\\section{A+B}\nSum two numbers.",
    "time_limit": 1000, "memory_limit": 256,
    "created_at": "2026-12-25T09:33:18Z", "updated_at": null,
    "test_groups": [{"testing_strategy": "each_test", "test_amount": 3},
                    {"testing_strategy": "complete_group", "test_amount": 5}],
    "test_data_size": 1536, "statement_html": "<h1>A+B</h1>"})"));
  // The two JSON texts come from the same function, so here they can be compared byte for byte
  // without parsing.
  EXPECT_EQ(ProblemJson(fullProblem(), View::Basic), ProblemJson(sampleProblem()));
  // A newer server may send a strategy that this program has no name for; its number is printed
  // instead.
  EXPECT_EQ(StrategyName(static_cast<problem::v1::TestingStrategy>(7)), "7");
}

TEST(Format, TableAlignsByCharactersAndCutsTimesToTheSecond) {
  ProblemReply second;
  second.set_id(1003);
  second.set_name("A+B");
  second.set_time_limit(500);
  second.set_memory_limit(64);
  *second.mutable_created_at() = timestamp(kSomeTime, 250'000'000);
  // Columns are as wide as their longest cell in characters, plus two spaces. NAME is padded to
  // five for the Cyrillic name; a count of bytes would give ten and shift the rows. The second
  // row's time has a fraction of 0.25 s, which the table drops.
  EXPECT_EQ(FormatProblemTable({sampleProblem(), second}, View::Basic),
            "ID    NAME   TIME LIMIT  MEMORY LIMIT  CREATED AT\n"
            "42    Сумма  1000 ms     256 MB        2026-12-25T09:33:18Z\n"
            "1003  A+B    500 ms      64 MB         2026-12-25T09:33:18Z\n");
  // Covers the "(none)" cell in a row whose neighbour does have a time.
  second.clear_created_at();
  // The full view adds three columns. TESTS is the sum over the groups, 3 + 5 = 8, next to GROUPS,
  // which is their number. A problem without stored data shows "-" and not a size of zero.
  EXPECT_EQ(
      FormatProblemTable({fullProblem(), second}, View::Full),
      "ID    NAME   TIME LIMIT  MEMORY LIMIT  CREATED AT            GROUPS  TESTS  TEST DATA\n"
      "42    Сумма  1000 ms     256 MB        2026-12-25T09:33:18Z  2       8      1.5 KiB\n"
      "1003  A+B    500 ms      64 MB         (none)                0       0      -\n");
  // An empty list still prints the header, with the columns shrunk to the width of their titles.
  EXPECT_EQ(FormatProblemTable({}, View::Basic),
            "ID  NAME  TIME LIMIT  MEMORY LIMIT  CREATED AT\n");

  const nlohmann::json list =
      nlohmann::json::parse(ProblemListJson({fullProblem(), second}, "tok", View::Full));
  ASSERT_EQ(list.at("problems").size(), 2u);
  // An entry of the list has the same form as the JSON of a single problem, so a script can handle
  // both with the same code.
  EXPECT_EQ(list.at("problems")[0], nlohmann::json::parse(ProblemJson(fullProblem(), View::Full)));
  EXPECT_EQ(list.at("next_page_token"), "tok");
  EXPECT_EQ(nlohmann::json::parse(ProblemListJson({}, "", View::Basic)),
            nlohmann::json::parse(R"({"problems": [], "next_page_token": ""})"));
}

TEST(Format, Status) {
  // Status codes are printed in camel case, not in the upper-case form of the constants. Without a
  // message the colon is dropped too.
  EXPECT_EQ(FormatStatus({grpc::StatusCode::PERMISSION_DENIED, "permission error: no"}),
            "PermissionDenied: permission error: no");
  EXPECT_EQ(FormatStatus({grpc::StatusCode::UNAVAILABLE, ""}), "Unavailable");
}

TEST(Format, Utf8) {
  // Beyond plain bad bytes, the rows cover sequences that have the right shape but are not
  // allowed. C0 AF spells "/" in two bytes where one is enough, ED A0 80 would be the surrogate
  // U+D800, and F4 90 80 80 would be U+110000, one past the last code point.
  const struct {
    std::string name, text;
    bool want;
  } cases[] = {
      {"ascii", "plain $x^2$", true},
      {"cyrillic and emoji", "Задача \xF0\x9F\x98\x80", true},
      {"latin-1 byte", "caf\xe9", false},
      {"cut short", "\xD0", false},
      {"overlong slash", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUtf8(c.text), c.want);
  }
}

TEST(ProgressTest, PlainLinesAtMostOncePerSecondAndAFinalOne) {
  std::ostringstream out;
  // Progress takes the time as an argument, so the test moves a made-up clock forward and does not
  // have to sleep.
  const auto start = Progress::Clock::time_point();
  Progress progress(out, false, 3 << 20, start);
  progress.Update(1 << 20, start + 500ms);  // too soon
  // The one Update that prints. 2 of 3 MiB are 66%, rounded down; 2 MiB in one second give 2.0
  // MiB/s, and the missing 1 MiB then takes 0.5 s.
  progress.Update(2 << 20, start + 1s);
  progress.Update(2 << 20, start + 1500ms);  // too soon after the last line
  // Done prints even though less than a second's worth of silence would hold back an Update, and
  // it reports the average over the whole transfer: 3 MiB in 2 s, 1.5 MiB/s.
  progress.Done(3 << 20, start + 2s);
  EXPECT_EQ(out.str(),
            "sent 2.0 MiB of 3.0 MiB (66%), 2.0 MiB/s, 0.5s left\n"
            "sent 3.0 MiB in 2.0s (1.5 MiB/s)\n");
}

TEST(ProgressTest, TerminalBarRedrawsInPlace) {
  std::ostringstream out;
  const auto start = Progress::Clock::time_point();
  Progress progress(out, true, 100, start);
  progress.Update(50, start + 1s);
  progress.Done(100, start + 2s);
  const std::string text = out.str();
  // The first newline is also the last character, so redraws use only a carriage return and Done
  // ends the line exactly once.
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, ended once: " << text;
  // The bar has 30 cells, and 50 of 100 bytes fill 15 of them.
  EXPECT_NE(text.find("\r[###############...............] sent 50 B of 100 B (50%)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("(100%)"), std::string::npos) << text;

  std::ostringstream aborted;
  // A total of -1 means that the size is not known, so there is nothing to take a percentage of.
  Progress stopped(aborted, true, -1, start);
  stopped.Update(10, start + 1s);
  // Abort has to end the unfinished bar line; otherwise the error that follows would be printed
  // behind the bar.
  stopped.Abort();
  EXPECT_EQ(aborted.str().back(), '\n') << "the error message starts on a line of its own";
  EXPECT_EQ(aborted.str().find('%'), std::string::npos) << "no percentage without a size";
}

// ---- against a fake server -----------------------------------------------------------

// Records what reaches it; answers with `reply` or fails with `failure`.
class FakeProblemService final : public problem::v1::ProblemService::Service {
 public:
  // What one call looked like to the server. A handler fills only the fields that its method has,
  // and the others keep their defaults, so a check on a field makes sense only together with the
  // method.
  struct Call {
    std::string method;
    std::string token;                             // "<none>" when the metadata has no "token"
    std::chrono::system_clock::duration timeLeft;  // at the call's start
    std::int32_t id = 0;
    std::vector<problem::v1::CreateProblemRequest> messages;
    problem::v1::ProblemView view = problem::v1::PROBLEM_VIEW_UNSPECIFIED;
    problem::v1::UpdateProblemRequest update;
    std::int32_t pageSize = 0;
    std::string pageToken;
  };

  // Handed back by record(), so it ends any method that returns record's result. Like the other
  // settings below, it is read by the server's threads without a lock; set it before run() starts
  // a call, not during one.
  grpc::Status failure = grpc::Status::OK;
  ProblemReply reply;
  // ListProblems pages through these: the token is the last id of the page.
  std::vector<ProblemReply> catalogue;
  // Overrides the token that paging works out, even on the last page, to play a server whose
  // paging makes no progress.
  std::string stuckToken;  // set: every page answers with this token
  // ReadProblemTests streams these bytes in chunks of testChunk; with failAfterChunks >= 0 it
  // ends with streamFailure once that many chunks are out.
  std::string testData;
  std::size_t testChunk = 1000;
  // The default of -1 never equals the count of chunks, so the stream runs to its end.
  int failAfterChunks = -1;
  // Used only when failAfterChunks is 0 or more. It is separate from failure, which ends the call
  // before the first chunk.
  grpc::Status streamFailure = grpc::Status::OK;

  grpc::Status CreateProblem(grpc::ServerContext* context,
                             grpc::ServerReader<problem::v1::CreateProblemRequest>* reader,
                             problem::v1::CreateProblemResponse* response) override {
    Call call = start(context, "CreateProblem");
    // Returns without reading a single message, so the client learns of the failure while it may
    // still be writing. The error test uses this to check that the server's status is reported and
    // not just a broken write.
    if (!failure.ok()) return record(std::move(call));
    problem::v1::CreateProblemRequest message;
    while (reader->Read(&message)) call.messages.push_back(message);
    // The number that the create test expects in "created problem 42".
    response->set_id(42);
    return record(std::move(call));
  }

  grpc::Status ReadProblem(grpc::ServerContext* context,
                           const problem::v1::ReadProblemRequest* request,
                           problem::v1::ReadProblemResponse* response) override {
    // The reply is filled in even when failure is set; the returned status decides what the client
    // sees.
    Call call = start(context, "ReadProblem");
    call.id = request->id();
    call.view = request->view();
    *response->mutable_problem() = reply;
    return record(std::move(call));
  }

  grpc::Status UpdateProblem(grpc::ServerContext* context,
                             const problem::v1::UpdateProblemRequest* request,
                             google::protobuf::Empty*) override {
    Call call = start(context, "UpdateProblem");
    call.id = request->id();
    call.update = *request;
    return record(std::move(call));
  }

  grpc::Status ListProblems(grpc::ServerContext* context,
                            const problem::v1::ListProblemsRequest* request,
                            problem::v1::ListProblemsResponse* response) override {
    Call call = start(context, "ListProblems");
    call.view = request->view();
    call.pageSize = request->page_size();
    call.pageToken = request->page_token();
    // An empty token starts after id 0, which is before the first problem in the catalogue. Tokens
    // are ids written as decimal text, and the catalogue must be in ascending id order for this to
    // work.
    const std::int32_t after = request->page_token().empty() ? 0 : std::stoi(request->page_token());
    // A size of zero means that the client left the choice to the server. 50 is more than the
    // tests' catalogue holds, so such a request gets everything in one page.
    const int size = request->page_size() == 0 ? 50 : request->page_size();
    for (const ProblemReply& problem : catalogue) {
      if (problem.id() <= after) continue;
      // Asked only when a further problem is at hand, so a token appears only if something
      // follows. With size 2, ids 1 and 2 fill the page and id 4 triggers the token "2"; with size
      // 5 the loop ends after id 8 and no token is set.
      if (response->problems_size() == size) {
        response->set_next_page_token(std::to_string(response->problems().rbegin()->id()));
        break;
      }
      *response->add_problems() = problem;
    }
    if (!stuckToken.empty()) response->set_next_page_token(stuckToken);
    return record(std::move(call));
  }

  grpc::Status ReadProblemTests(
      grpc::ServerContext* context, const problem::v1::ReadProblemTestsRequest* request,
      grpc::ServerWriter<problem::v1::ReadProblemTestsResponse>* writer) override {
    Call call = start(context, "ReadProblemTests");
    call.id = request->id();
    if (!failure.ok()) return record(std::move(call));
    problem::v1::ReadProblemTestsResponse message;
    int chunks = 0;
    // substr stops at the end of the data, so the last chunk may be short: 10500 bytes in steps of
    // 1000 give ten full chunks and one of 500. Empty data sends no message at all.
    for (std::size_t at = 0; at < testData.size(); at += testChunk) {
      // Compares before it counts: with 3, three chunks go out and the fourth round stops; with 0,
      // nothing is sent.
      if (chunks++ == failAfterChunks) break;
      message.set_chunk(testData.substr(at, testChunk));
      if (!writer->Write(message)) break;
    }
    // The status that record returns is ignored on purpose in this branch: failure is OK here, and
    // the end of the stream is governed by streamFailure on the next line.
    record(std::move(call));
    return failAfterChunks >= 0 ? streamFailure : grpc::Status::OK;
  }

  grpc::Status DeleteProblem(grpc::ServerContext* context,
                             const problem::v1::DeleteProblemRequest* request,
                             google::protobuf::Empty*) override {
    Call call = start(context, "DeleteProblem");
    call.id = request->id();
    return record(std::move(call));
  }

  // Returns a copy made under the lock, so a test can keep reading it while handlers add to the
  // original. It is a snapshot: take a new one after each run.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static Call start(grpc::ServerContext* context, std::string method) {
    Call call;
    call.method = std::move(method);
    // The deadline arrives as a point in time, so it is turned into the time left as soon as the
    // handler begins. Tests compare it with generous limits, because part of it has passed on the
    // way.
    call.timeLeft = context->deadline() - std::chrono::system_clock::now();
    const auto& metadata = context->client_metadata();
    const auto it = metadata.find("token");
    call.token =
        it == metadata.end() ? "<none>" : std::string(it->second.data(), it->second.size());
    return call;
  }

  // Adds the call under the lock and returns the configured status, so a handler can finish with
  // one statement. The call is stored before the status goes back, and therefore a test that has
  // seen the client return finds it in calls().
  grpc::Status record(Call call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return failure;
  }

  // Guards calls_ alone: handlers run on the server's threads while the test reads from its own.
  std::mutex mutex_;
  std::vector<Call> calls_;
};

class ProblemctlTest : public testing::Test {
 protected:
  // Gives each test a server, a port and a folder of its own. A failed ASSERT here keeps the test
  // body from running with half of that missing.
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system choose a free one, so tests can run side by side. The chosen number
    // is written to port by BuildAndStart, which is why the address is put together only after it.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(port, 0);
    address_ = "127.0.0.1:" + std::to_string(port);

    // mkdtemp replaces the six X characters in place, so it needs a string that it may write to;
    // the name of the new folder is read from the same string afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "problemctl-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    // The server stops before the folder goes.
    server_->Shutdown();
    std::filesystem::remove_all(dir_);
  }

  // Returns the full path, ready to be used as an argument. The stream is a temporary that is
  // closed at the end of its statement, so the content is on disk before problemctl opens the
  // file. An existing file of that name is replaced.
  std::string writeFile(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  struct Outcome {
    int status;
    std::string out, err;
  };

  // Runs problemctl against the fake server, with the token in the environment.
  Outcome run(std::vector<std::string> args) {
    // The address goes in front of the command, where global flags are accepted, so tests give
    // only the part they care about.
    args.insert(args.begin(), {"--address", address_});
    std::ostringstream out, err;
    // The token comes in through the environment, with a value that is easy to search for; tests
    // use it to check that it reaches the server and does not show up in the output. A --token
    // among the arguments takes its place.
    const int status = problemctl::Run(args, Env{{"PROBLEMCTL_TOKEN", "s3cret-token"}}, out, err);
    return {status, out.str(), err.str()};
  }

  // Declared before server_ because members are destroyed in reverse order: the server, which
  // holds a plain pointer to the service, has to go first.
  FakeProblemService service_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  std::filesystem::path dir_;
};

TEST_F(ProblemctlTest, CreateStreamsTheFileInChunksInOrder) {
  const std::string statement = "\\section{Сумма}\nSum $a+b$.\n";
  // The number of chunks is the file size divided by the chunk size, rounded up: 10000 / 3000
  // gives 4, the last with 1000 bytes, and 6000 / 3000 gives 2 with no empty one after them. 2.5
  // MiB at the default of 1 MiB give 3.
  const struct {
    std::string name;
    std::size_t fileSize;
    std::string chunkSize;
    std::size_t wantChunks;
  } cases[] = {
      {"last chunk short", 10'000, "3000", 4},
      {"chunks fill the file exactly", 6'000, "3000", 2},
      {"empty test file", 0, "3000", 0},
      {"default chunk size", (5 << 20) / 2, "", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tests(c.fileSize, '\0');
    for (std::size_t i = 0; i < tests.size(); ++i) {
      // The term i / 3000 shifts the letters from one chunk to the next: byte 0 is "a", and byte
      // 3000 is (21000 + 1) % 26 = 19, a "t". Swapped or repeated chunks would therefore change
      // the joined text.
      tests[i] = static_cast<char>('a' + (i * 7 + i / 3000) % 26);  // chunks differ
    }
    std::vector<std::string> args = {"create",
                                     "--name",
                                     "A + B",
                                     "--statement",
                                     writeFile("a.tex", statement),
                                     "--time-limit",
                                     "1500",
                                     "--memory-limit",
                                     "64",
                                     "--tests",
                                     writeFile("tests.txt", tests),
                                     "--timeout",
                                     "20s"};
    if (!c.chunkSize.empty()) {
      args.push_back("--chunk-size");
      args.push_back(c.chunkSize);
    }
    // The rows share one service and its calls pile up, so the count from before the run is needed
    // to tell that exactly one was added.
    const std::size_t before = service_.calls().size();
    const Outcome got = run(args);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "created problem 42\n");
    EXPECT_NE(got.err.find("sent "), std::string::npos) << "a final progress line";
    EXPECT_EQ(got.err.find("s3cret-token"), std::string::npos);

    const std::vector<FakeProblemService::Call> calls = service_.calls();
    ASSERT_EQ(calls.size(), before + 1);
    const FakeProblemService::Call& call = calls.back();
    EXPECT_EQ(call.token, "s3cret-token");
    EXPECT_GT(call.timeLeft, 10s);
    EXPECT_LE(call.timeLeft, 21s) << "gRPC rounds the deadline it sends up a little";
    // One message more than there are chunks: the first carries the problem's fields and no test
    // data. An empty test file therefore still sends one message.
    ASSERT_EQ(call.messages.size(), c.wantChunks + 1);
    ASSERT_TRUE(call.messages[0].has_problem());
    const auto& problem = call.messages[0].problem();
    EXPECT_EQ(problem.name(), "A + B");
    EXPECT_EQ(problem.description(), statement);
    EXPECT_EQ(problem.time_limit(), 1500);
    EXPECT_EQ(problem.memory_limit(), 64);
    // Mirrors the case table: an empty chunkSize stands for the flag left out, which means 1 MiB.
    const std::size_t limit = c.chunkSize.empty() ? 1 << 20 : std::stoul(c.chunkSize);
    std::string received;
    for (std::size_t i = 1; i < call.messages.size(); ++i) {
      ASSERT_TRUE(call.messages[i].has_test()) << "message " << i;
      EXPECT_LE(call.messages[i].test().chunk().size(), limit) << "message " << i;
      EXPECT_FALSE(call.messages[i].test().chunk().empty()) << "message " << i;
      received += call.messages[i].test().chunk();
    }
    // The comparison is made inside EXPECT_TRUE so that a failure does not print megabytes of
    // data.
    EXPECT_TRUE(received == tests) << "the chunks, concatenated, differ from the file";
  }
}

TEST_F(ProblemctlTest, CreateReportsUnreadableFilesBeforeAnyCall) {
  const std::string good = writeFile("good.txt", "1 2\n");
  const std::string latin1 = writeFile("latin1.tex", "caf\xe9");
  // In each row one of the two files is bad and the other is good, so the message can only come
  // from the file that the row is about.
  const struct {
    std::string name, statement, tests, wantErr;
  } cases[] = {
      {"missing statement", (dir_ / "nope.tex").string(), good, "nope.tex: No such file"},
      {"missing tests", good, (dir_ / "nope.txt").string(), "nope.txt: No such file"},
      {"tests is a directory", good, dir_.string(), "Is a directory"},
      {"statement is not UTF-8", latin1, good, "latin1.tex: statement is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run({"create", "--name", "n", "--statement", c.statement, "--time-limit",
                             "1", "--memory-limit", "1", "--tests", c.tests});
    EXPECT_EQ(got.status, 1);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the prefix. The same form is used further down.
    EXPECT_EQ(got.err.rfind("problemctl: ", 0), 0u) << got.err;
    EXPECT_NE(got.err.find(c.wantErr), std::string::npos) << got.err;
    EXPECT_EQ(got.out, "");
  }
  // Checked once after all rows: both files are examined before the first call, so a bad path
  // never leaves half an upload on the server.
  EXPECT_TRUE(service_.calls().empty());
}

TEST_F(ProblemctlTest, ReadPrintsTheProblem) {
  service_.reply = sampleProblem();
  const Outcome human = run({"read", "42"});
  ASSERT_EQ(human.status, 0) << human.err;
  // The expected text comes from the formatter itself, whose layout has its own tests. What is
  // checked here is that the reply arrives whole and is printed with nothing around it.
  EXPECT_EQ(human.out, FormatProblem(sampleProblem()));

  // The switch stands before the command here, so a command's own switch is accepted in that place
  // as well.
  const Outcome json = run({"--json", "read", "42"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, ProblemJson(sampleProblem()));

  const std::vector<FakeProblemService::Call> calls = service_.calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.method, "ReadProblem");
    EXPECT_EQ(call.id, 42);
    EXPECT_EQ(call.token, "s3cret-token");
    // The lower bound leaves a slow machine ten seconds before the test fails.
    EXPECT_GT(call.timeLeft, 20s) << "the default deadline of 30s";
    EXPECT_LE(call.timeLeft, 31s);
  }
}

TEST_F(ProblemctlTest, DeleteSendsTheIdAndTheFlagToken) {
  // run() also puts a token in the environment, so this shows on the wire that the flag wins.
  const Outcome got = run({"delete", "5", "--token", "flag-token", "--timeout", "3s"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "deleted problem 5\n");
  const std::vector<FakeProblemService::Call> calls = service_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "DeleteProblem");
  EXPECT_EQ(calls[0].id, 5);
  EXPECT_EQ(calls[0].token, "flag-token");
  EXPECT_GT(calls[0].timeLeft, 1s);
  EXPECT_LE(calls[0].timeLeft, 4s);
}

TEST_F(ProblemctlTest, CreateSendsTheGroupsInOrder) {
  // Mixes both spellings, an amount of zero and a strategy used twice. Groups have to arrive as
  // given, neither sorted nor merged, with the zero kept.
  const Outcome got =
      run({"create", "--name", "n", "--statement", writeFile("a.tex", "x"), "--time-limit", "1",
           "--memory-limit", "1", "--tests", writeFile("t.txt", "1 2\n"), "--group",
           "complete_group:2", "--group", "EACH_TEST:0", "--group", "each_test:7"});
  ASSERT_EQ(got.status, 0) << got.err;
  const std::vector<FakeProblemService::Call> calls = service_.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_FALSE(calls[0].messages.empty());
  const auto& groups = calls[0].messages[0].problem().test_groups();
  ASSERT_EQ(groups.size(), 3);
  EXPECT_EQ(groups[0].testing_strategy(), problem::v1::COMPLETE_GROUP);
  EXPECT_EQ(groups[0].test_amount(), 2);
  EXPECT_EQ(groups[1].testing_strategy(), problem::v1::EACH_TEST);
  EXPECT_EQ(groups[1].test_amount(), 0);
  EXPECT_EQ(groups[2].testing_strategy(), problem::v1::EACH_TEST);
  EXPECT_EQ(groups[2].test_amount(), 7);
}

TEST_F(ProblemctlTest, ReadSendsTheViewOnlyWhenFull) {
  // The server answers both requests with the full problem, so the basic output can match only if
  // the client itself leaves the extra fields out.
  service_.reply = fullProblem();
  const Outcome basic = run({"read", "42"});
  ASSERT_EQ(basic.status, 0) << basic.err;
  EXPECT_EQ(basic.out, FormatProblem(fullProblem()));
  const Outcome full = run({"read", "42", "--view", "full", "--json"});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_EQ(full.out, ProblemJson(fullProblem(), View::Full));
  const std::vector<FakeProblemService::Call> calls = service_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // For the basic view the field is left unset and not sent as an explicit basic value.
  EXPECT_EQ(calls[0].view, problem::v1::PROBLEM_VIEW_UNSPECIFIED) << "today's request exactly";
  EXPECT_EQ(calls[1].view, problem::v1::PROBLEM_VIEW_FULL);
}

TEST_F(ProblemctlTest, UpdateSendsEveryFieldAndChecksTheStatementFirst) {
  const std::string statement = "\\section{B}\nNew text.\n";
  const Outcome got =
      run({"update", "9", "--name", "B", "--statement", writeFile("b.tex", statement),
           "--time-limit", "2000", "--memory-limit", "128"});
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "updated problem 9\n");
  std::vector<FakeProblemService::Call> calls = service_.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "UpdateProblem");
  EXPECT_EQ(calls[0].token, "s3cret-token");
  EXPECT_EQ(calls[0].update.id(), 9);
  EXPECT_EQ(calls[0].update.name(), "B");
  EXPECT_EQ(calls[0].update.description(), statement);
  EXPECT_EQ(calls[0].update.time_limit(), 2000);
  EXPECT_EQ(calls[0].update.memory_limit(), 128);

  const Outcome missing =
      run({"update", "9", "--name", "B", "--statement", (dir_ / "nope.tex").string(),
           "--time-limit", "1", "--memory-limit", "1"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nope.tex: No such file"), std::string::npos) << missing.err;
  // Still the one call from the first run: the statement is read before the server is contacted.
  EXPECT_EQ(service_.calls().size(), 1u) << "no call for a statement that cannot be read";
}

class ListTest : public ProblemctlTest {
 protected:
  // The base set-up comes first, as it makes the server and the folder. The ids have gaps, so a
  // client or server that took the token for an offset and not for the last id would return other
  // problems.
  void SetUp() override {
    ProblemctlTest::SetUp();
    for (const std::int32_t id : {1, 2, 4, 7, 8}) {
      ProblemReply problem;
      problem.set_id(id);
      problem.set_name("problem " + std::to_string(id));
      problem.set_description("statement " + std::to_string(id));
      problem.set_time_limit(1000);
      problem.set_memory_limit(256);
      service_.catalogue.push_back(problem);
    }
  }

  // The expected problems as a half-open range of positions, not ids: catalogue(0, 2) gives ids 1
  // and 2. The casts are there because iterators move by a signed distance.
  std::vector<ProblemReply> catalogue(std::size_t from, std::size_t to) const {
    return {service_.catalogue.begin() + static_cast<std::ptrdiff_t>(from),
            service_.catalogue.begin() + static_cast<std::ptrdiff_t>(to)};
  }

  // The ids of the problems in problemctl's JSON list.
  static std::vector<std::int32_t> ids(const std::string& json) {
    std::vector<std::int32_t> got;
    const nlohmann::json list = nlohmann::json::parse(json);
    for (const auto& problem : list.at("problems")) {
      got.push_back(problem.at("id"));
    }
    return got;
  }
};

TEST_F(ListTest, PagesAndTokens) {
  // The row "all pages" in steps: the empty token gives ids 1 and 2 and the token "2", that gives
  // 4 and 7 and the token "7", and that gives 8 and no token. So three calls are expected, and the
  // JSON ends with an empty token.
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::int32_t> wantIds;
    std::string wantNext;                 // the token that the JSON ends with
    std::vector<std::string> wantTokens;  // as sent, one per call
  } cases[] = {
      {"one page of the server's size", {"list"}, {1, 2, 4, 7, 8}, "", {""}},
      {"first page only", {"list", "--page-size", "2"}, {1, 2}, "2", {""}},
      {"a page from a token",
       {"list", "--page-size", "2", "--page-token", "2"},
       {4, 7},
       "7",
       {"2"}},
      {"all pages", {"list", "--page-size", "2", "--all"}, {1, 2, 4, 7, 8}, "", {"", "2", "7"}},
      {"all pages from a token",
       {"list", "--page-size", "3", "--all", "--page-token", "1"},
       {2, 4, 7, 8},
       "",
       {"1", "7"}},
      {"pages that end exactly", {"list", "--page-size", "5", "--all"}, {1, 2, 4, 7, 8}, "", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = service_.calls().size();
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const Outcome got = run(args);
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(ids(got.out), c.wantIds) << got.out;
    EXPECT_EQ(nlohmann::json::parse(got.out).at("next_page_token"), c.wantNext);
    EXPECT_EQ(got.err, "") << "JSON carries the token itself";
    const std::vector<FakeProblemService::Call> calls = service_.calls();
    // Has to be an ASSERT: the loop below uses the expected count to index the recorded calls.
    ASSERT_EQ(calls.size() - before, c.wantTokens.size());
    for (std::size_t i = 0; i < c.wantTokens.size(); ++i) {
      const FakeProblemService::Call& call = calls[before + i];
      EXPECT_EQ(call.method, "ListProblems");
      EXPECT_EQ(call.pageToken, c.wantTokens[i]) << "call " << i;
      EXPECT_EQ(call.token, "s3cret-token");
      EXPECT_EQ(call.view, problem::v1::PROBLEM_VIEW_UNSPECIFIED);
    }
  }
}

TEST_F(ListTest, TableJsonAndViews) {
  const Outcome table = run({"list", "--page-size", "2"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, FormatProblemTable(catalogue(0, 2), View::Basic));
  // The hint goes to the error stream, so the table on standard output stays the same for a script
  // that reads it. It carries the token to continue with.
  EXPECT_EQ(table.err, "problemctl: more problems follow: --page-token 2 (or --all)\n");

  const Outcome all = run({"list", "--all", "--page-size", "2"});
  ASSERT_EQ(all.status, 0) << all.err;
  // The pages are gathered first and formatted together; printed one by one, they would repeat the
  // header and could differ in column width.
  EXPECT_EQ(all.out, FormatProblemTable(catalogue(0, 5), View::Basic)) << "one table, one header";
  EXPECT_EQ(all.err, "");

  const Outcome json = run({"list", "--json", "--view", "full"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, ProblemListJson(catalogue(0, 5), "", View::Full))
      << "the statements are kept for JSON";
  EXPECT_EQ(service_.calls().back().view, problem::v1::PROBLEM_VIEW_FULL);
  EXPECT_EQ(service_.calls().back().pageSize, 0) << "the server's default";

  // No problems is a normal result: exit status 0 and a table that has only its header.
  service_.catalogue.clear();
  const Outcome empty = run({"list"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, FormatProblemTable({}, View::Basic));
}

TEST_F(ListTest, AServerThatRepeatsItsTokenIsLeft) {
  // The request starts after 2 and the answer again names 2 as the next token. Following it with
  // --all would ask for the same page without end, so the run has to stop after one call, with an
  // error and without printing the page it has.
  service_.stuckToken = "2";
  const Outcome got = run({"list", "--all", "--page-size", "2", "--page-token", "2"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "problemctl: the server's next page token does not move on: 2\n");
  EXPECT_EQ(service_.calls().size(), 1u);
}

// A pattern of test data whose chunks differ.
std::string testBytes(std::size_t size) {
  std::string data(size, '\0');
  // 131 is odd, so the first 256 bytes take all 256 values, zeros and line ends among them, which
  // shows up any handling as text. i / 997 shifts the pattern slowly: byte 0 is 0, and byte 1000
  // is (131000 + 1) % 256 = 185.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 997) % 256);
  return data;
}

class TestsDownloadTest : public ProblemctlTest {
 protected:
  // Sizes the string from the file and reads it in one go, in binary mode. A missing file makes
  // file_size throw, which fails the test.
  std::string readFile(const std::filesystem::path& path) {
    std::string data(std::filesystem::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
  }

  // The names in the temporary folder, so that a left-over part file shows.
  std::vector<std::string> files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory is listed in no particular order, so the names are sorted before a test compares
    // them.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(TestsDownloadTest, WritesEveryByteToTheFileOrStandardOutput) {
  const struct {
    std::string name;
    std::size_t size;
    bool sizeKnown;  // the full view tells the size, so progress has a total
  } cases[] = {
      {"many chunks, last one short", 10'500, true},
      {"size not known", 4'000, false},
      {"no test data at all", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.testData = testBytes(c.size);
    // A stored size of 0 counts as not known: the download then runs without a total and cannot be
    // checked against one.
    service_.reply.set_test_data_size(c.sizeKnown ? static_cast<std::int64_t>(c.size) : 0);
    const std::string target = (dir_ / "tests.bin").string();
    const Outcome file = run({"tests", "7", "-o", target});
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_TRUE(readFile(target) == service_.testData) << "the file differs from the data";
    // Whatever the download uses on the way, only the target may be left in the folder.
    EXPECT_EQ(files(), std::vector<std::string>{"tests.bin"});
    EXPECT_EQ(file.out,
              "wrote the tests of problem 7 to " + target + " (" + FormatBytes(c.size) + ")\n");
    EXPECT_EQ(file.err.rfind("received " + FormatBytes(c.size) + " in ", 0), 0u) << file.err;

    const Outcome stdout = run({"tests", "7", "-o", "-"});
    ASSERT_EQ(stdout.status, 0) << stdout.err;
    EXPECT_TRUE(stdout.out == service_.testData) << "standard output carries the data alone";
    EXPECT_EQ(stdout.err.rfind("received ", 0), 0u) << "progress goes to stderr";
    // The next row has to create the file anew and must not pass because of an old one.
    std::filesystem::remove(target);
  }
  const std::vector<FakeProblemService::Call> calls = service_.calls();
  // Each download makes two calls, so the first two entries belong to the first run of the first
  // row.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "ReadProblem") << "the size first, for the progress";
  EXPECT_EQ(calls[0].view, problem::v1::PROBLEM_VIEW_FULL);
  EXPECT_LE(calls[0].timeLeft, 31s);
  EXPECT_EQ(calls[1].method, "ReadProblemTests");
  EXPECT_EQ(calls[1].id, 7);
  EXPECT_EQ(calls[1].token, "s3cret-token");
  EXPECT_GT(calls[1].timeLeft, 50min) << "a download gets the long default deadline";
}

TEST_F(TestsDownloadTest, AFailedDownloadLeavesNoFileAndKeepsAnOldOne) {
  const std::string data = testBytes(10'000);
  // The data is ten chunks of 1000 bytes, so failing after 3 breaks off at 3000 bytes. In the last
  // row the stream ends with an OK status, and only the comparison with the stored size, 10000
  // against 12000, reveals that something is missing.
  const struct {
    std::string name;
    int failAfterChunks;
    std::int64_t storedSize;  // what the full view claims
    std::string wantErr;
  } cases[] = {
      {"the stream fails midway", 3, 10'000, "problemctl: DataLoss: broken\n"},
      {"the stream fails at once", 0, 10'000, "problemctl: DataLoss: broken\n"},
      {"the stream ends short", -1, 12'000,
       "problemctl: download incomplete: received 10000 bytes of the 12000 stored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.testData = data;
    service_.failAfterChunks = c.failAfterChunks;
    service_.streamFailure = {grpc::StatusCode::DATA_LOSS, "broken"};
    service_.reply.set_test_data_size(c.storedSize);
    const std::string fresh = (dir_ / "fresh.bin").string();
    const std::string old = writeFile("old.bin", "the previous tests");
    // The same failure is tried on a target that does not exist yet and on one that does: the
    // first must not appear, and the second must keep its old content.
    for (const std::string& target : {fresh, old}) {
      const Outcome got = run({"tests", "3", "-o", target});
      EXPECT_EQ(got.status, 1);
      EXPECT_EQ(got.out, "");
      // Without this check a shorter text would make the unsigned subtraction below wrap around,
      // and substr would throw. The end of the text is compared because progress lines may come
      // before the error.
      ASSERT_GE(got.err.size(), c.wantErr.size()) << got.err;
      EXPECT_EQ(got.err.substr(got.err.size() - c.wantErr.size()), c.wantErr) << got.err;
    }
    EXPECT_EQ(files(), std::vector<std::string>{"old.bin"}) << "no part file, no fresh.bin";
    EXPECT_EQ(readFile(old), "the previous tests");
  }
}

TEST_F(TestsDownloadTest, ABadTargetFailsBeforeAnyCall) {
  const struct {
    std::string name, target, wantErr;
  } cases[] = {
      {"a directory", dir_.string(), "Is a directory"},
      {"in a missing directory", (dir_ / "no" / "t.bin").string(), "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run({"tests", "3", "-o", c.target});
    EXPECT_EQ(got.status, 1);
    EXPECT_NE(got.err.find(c.wantErr), std::string::npos) << got.err;
    // The file asked for, not the temporary one beside it.
    EXPECT_EQ(got.err, "problemctl: " + c.target + ": " + c.wantErr + "\n");
  }
  EXPECT_TRUE(service_.calls().empty());
  EXPECT_TRUE(files().empty());
}

// Ctrl-C (or SIGTERM) during a download removes the part file, and the signal then ends the
// process as it would have.
TEST_F(TestsDownloadTest, AnInterruptedDownloadLeavesNoPartFile) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const std::string target = (dir_ / "t.bin").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::ostringstream unused;
      auto opened = DownloadTarget::Open(target, unused);
      if (opened.err || opened.value.Write("half of it")) _exit(3);
      ::raise(signal);
      _exit(4);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(ProblemctlTest, ErrorStatusIsPrintedByNameWithExitOne) {
  // The fixture is new for each test, so this failure applies to all the runs below and needs no
  // reset.
  service_.failure = {grpc::StatusCode::PERMISSION_DENIED, "permission error: permission denied"};
  const std::string statement = writeFile("a.tex", "x");
  // At 1K a chunk this makes 98 messages of test data, so the upload is likely to be still under
  // way when the server turns it down.
  const std::string tests = writeFile("t.txt", std::string(100'000, 't'));
  const struct {
    std::string name;
    std::vector<std::string> args;
  } cases[] = {
      {"create",
       {"create", "--name", "n", "--statement", statement, "--time-limit", "1", "--memory-limit",
        "1", "--tests", tests, "--chunk-size", "1K"}},
      {"read", {"read", "1"}},
      {"read json", {"read", "1", "--json"}},
      {"delete", {"delete", "1"}},
      {"update",
       {"update", "1", "--name", "n", "--statement", statement, "--time-limit", "1",
        "--memory-limit", "1"}},
      {"list", {"list"}},
      {"list all json", {"list", "--all", "--json"}},
      {"tests to a file", {"tests", "1", "-o", (dir_ / "t.bin").string()}},
      {"tests to standard output", {"tests", "1", "-o", "-"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.args);
    EXPECT_EQ(got.status, 1);
    // Nothing may reach standard output on failure, not even the start of a table, of JSON or of
    // the test data.
    EXPECT_EQ(got.out, "");
    // Progress lines may come first; the error is the last line.
    const std::string want = "problemctl: PermissionDenied: permission error: permission denied\n";
    ASSERT_GE(got.err.size(), want.size()) << got.err;
    EXPECT_EQ(got.err.substr(got.err.size() - want.size()), want) << got.err;
    EXPECT_EQ(got.err.find("s3cret-token"), std::string::npos);
  }
}

// A creation whose answer does not say whether it was stored tells how to find out before
// retrying; one that was refused does not.
TEST_F(ProblemctlTest, ACreationThatMayHaveBeenStoredSaysHowToLookForIt) {
  const std::string statement = writeFile("a.tex", "x");
  const std::string tests = writeFile("t.txt", "1 2\n");
  const std::vector<std::string> args = {"create",  "--name",       "Sum", "--statement",
                                         statement, "--time-limit", "1",   "--memory-limit",
                                         "1",       "--tests",      tests};
  const std::string hint =
      "problemctl: the problem may have been stored all the same: look for \"Sum\" with "
      "`problemctl list` before you create it again\n";
  for (auto code : {grpc::StatusCode::UNKNOWN, grpc::StatusCode::DEADLINE_EXCEEDED,
                    grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::PERMISSION_DENIED,
                    grpc::StatusCode::INVALID_ARGUMENT}) {
    SCOPED_TRACE(static_cast<int>(code));
    service_.failure = {code, "it went wrong"};
    const Outcome got = run(args);
    EXPECT_EQ(got.status, 1);
    const bool maybeStored = code == grpc::StatusCode::UNKNOWN ||
                             code == grpc::StatusCode::DEADLINE_EXCEEDED ||
                             code == grpc::StatusCode::UNAVAILABLE;
    EXPECT_EQ(got.err.ends_with(hint), maybeStored) << got.err;
  }
}

TEST(RunTest, HelpAndUsage) {
  // Help goes to the output stream with status 0. A command line without arguments prints usage
  // too, but as an error: on the error stream, with status 2. An empty expected prefix matches any
  // text, so it leaves that stream unchecked.
  const struct {
    std::string name;
    std::vector<std::string> args;
    int wantStatus;
    std::string wantOut, wantErr;  // prefixes
  } cases[] = {
      {"general help", {"--help"}, 0, "usage: problemctl [global flags] COMMAND", ""},
      {"create help", {"create", "--help"}, 0, "usage: problemctl create --name N", ""},
      {"read help after a global flag",
       {"--token", "t", "read", "-h"},
       0,
       "usage: problemctl read ID",
       ""},
      {"delete help", {"delete", "--help"}, 0, "usage: problemctl delete ID", ""},
      {"list help", {"list", "-h"}, 0, "usage: problemctl list [--page-size N]", ""},
      {"update help", {"update", "--help"}, 0, "usage: problemctl update ID --name N", ""},
      {"tests help", {"tests", "--help"}, 0, "usage: problemctl tests ID -o FILE", ""},
      {"no arguments", {}, 2, "", "usage: problemctl"},
      {"usage error", {"read", "x"}, 2, "", "problemctl: invalid problem id \"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    // No address is given and no server is running: these outcomes are settled before a connection
    // is needed.
    EXPECT_EQ(problemctl::Run(c.args, {}, out, err), c.wantStatus);
    EXPECT_EQ(out.str().rfind(c.wantOut, 0), 0u) << out.str();
    EXPECT_EQ(err.str().rfind(c.wantErr, 0), 0u) << err.str();
  }
}

TEST(RunTest, UnreachableServerFailsWithItsStatus) {
  // A bound socket that never listens: connecting to its port is refused, and no one else can
  // take the port meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The braces zero the structure, and port 0 tells bind to pick a free port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // Reads back the port that bind chose; it is in network byte order, hence the ntohs below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::ostringstream out, err;
  EXPECT_EQ(problemctl::Run({"read", "1", "--address", address, "--timeout", "5s"}, {}, out, err),
            1);
  ::close(fd);
  // The refused connection has to come out as the server being unavailable, in the same form as a
  // status sent by a server.
  EXPECT_EQ(err.str().rfind("problemctl: Unavailable", 0), 0u) << err.str();
}

}  // namespace
}  // namespace tester::problemctl
