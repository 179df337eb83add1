// Command line of problemctl: global flags, the command, and its own flags, turned into an
// `Options` record without touching the network or the file system.
//
//   problemctl [global flags] COMMAND [command flags and arguments]
//
// Flags may stand before or after the command, as "--flag value" or "--flag=value"; "--"
// ends the flags; "-o FILE" is short for "--output FILE". The address and the token fall back to
// the environment. Every failure is a usage error: its text is meant to follow "problemctl: ".
//
// Thread-safe: stateless.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "proto/problem/v1/problem.pb.h"

namespace tester::problemctl {

// The environment variables that the command line reads, by name.
using Env = std::map<std::string, std::string, std::less<>>;

inline constexpr std::string_view kAddressEnv = "PROBLEMCTL_ADDRESS";
inline constexpr std::string_view kTokenEnv = "PROBLEMCTL_TOKEN";
inline constexpr std::string_view kDefaultAddress = "127.0.0.1:50051";

// Deadlines when --timeout is not given: short for the unary calls (each page of a list has
// its own), generous for an upload or a download.
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kDefaultTransferTimeout = std::chrono::hours(1);

inline constexpr std::int64_t kDefaultChunkSize = 1 << 20;
// The server takes at most 4 MiB per encoded message; a test message adds a few bytes of
// framing to its chunk, and the margin keeps well clear of the limit.
inline constexpr std::int64_t kMaxMessageSize = 4 << 20;
inline constexpr std::int64_t kMaxChunkSize = kMaxMessageSize - (64 << 10);

// The server's own cap on a page; larger sizes are sent as they are and capped there.
inline constexpr std::int32_t kMaxPageSize = 1000;

// "-o -": the tests go to standard output.
inline constexpr std::string_view kStdoutPath = "-";

enum class Command {
  None,
  Create,
  Read,
  Delete,
  List,
  Update,
  Tests,
  Import,
  Revisions,
  Revision,
  Activate,
  DeleteRevision,
  File,
  Sync,
};

enum class View { Basic, Full };

struct TestGroup {
  problem::v1::TestingStrategy strategy = problem::v1::TESTING_STRATEGY_UNSPECIFIED;
  std::int32_t amount = 0;
};

// create and update: the problem's fields; the test file and chunk size are create's only.
struct CreateOptions {
  std::string name;
  std::string statementPath;
  std::string testsPath;
  std::int32_t timeLimit = 0;    // milliseconds, as far as this tool is concerned
  std::int32_t memoryLimit = 0;  // megabytes
  std::int64_t chunkSize = kDefaultChunkSize;
  std::vector<TestGroup> groups;  // in the order given
};

struct ListOptions {
  std::int32_t pageSize = 0;  // 0: the server's default
  std::string pageToken;      // where to start; empty: the first page
  bool all = false;           // follow next_page_token to the end
};

// The commands of revisions: import, revisions, revision, activate, delete-revision, file.
struct PackageOptions {
  std::string path;            // import: a zip archive, or a folder zipped on the fly; sync: DIR
  std::int32_t problemId = 0;  // import --problem: a new revision of it; 0: a new problem
  bool activate = false;       // import --activate
  std::string message;         // import --message
  std::int32_t revision = 0;   // revision (0: the active one), activate, delete-revision
  std::string sha256;          // file
  std::int64_t maxSize = 0;    // sync --max-size: the store's bound; 0: none
  int jobs = 4;                // sync --jobs: downloads at once
};

struct Options {
  Command command = Command::None;
  // Set by --help (or -h): print the help of `command` (or the general one) and nothing else;
  // the other fields are then not checked.
  bool help = false;
  std::string address;
  std::string lb;     // --lb: the channel's load-balancing policy; empty: gRPC's default
  std::string token;  // empty: no token is sent
  std::chrono::nanoseconds timeout{};
  std::int32_t id = 0;      // read, delete, update, tests
  bool json = false;        // read, list
  View view = View::Basic;  // read, list
  CreateOptions create;     // create, update
  ListOptions list;
  std::string outputPath;  // tests, file: the file to write, or kStdoutPath
  PackageOptions package;
};

// Parses the arguments that follow the program name.
errors::Result<Options> ParseArgs(const std::vector<std::string>& args, const Env& env);

// A duration such as "10s", "500ms", "2m", "1h30m" or "1.5s": one or more numbers, each
// followed by a unit (ns, us, ms, s, m, h). It must be positive.
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A test group as "STRATEGY:AMOUNT": STRATEGY is each_test or complete_group (or the enum
// names EACH_TEST, COMPLETE_GROUP), AMOUNT a whole number from 0.
errors::Result<TestGroup> ParseTestGroup(std::string_view text);

// The help text of a command, or the general one for Command::None.
std::string HelpText(Command command);

std::string_view CommandName(Command command);

}  // namespace tester::problemctl
