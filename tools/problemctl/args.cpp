#include "tools/problemctl/args.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "internal/lib/rpc/client_channel.h"
#include "tools/problemctl/format.h"

namespace tester::problemctl {
namespace {

using errors::Err;
using errors::Result;

// Gives each command its own bit, e.g. the enumerator with value 3 becomes 0b1000, so a set of
// commands fits in one unsigned. The enumerator values must stay below the bit width of unsigned.
constexpr unsigned bit(Command command) { return 1u << static_cast<unsigned>(command); }

constexpr unsigned kGlobal = 0;
constexpr unsigned kProblemFields = bit(Command::Create) | bit(Command::Update);
constexpr unsigned kShows = bit(Command::Read) | bit(Command::List);
constexpr unsigned kJson = kShows | bit(Command::Revision) | bit(Command::Revisions);

struct FlagSpec {
  std::string_view name;  // without the leading "--"
  // Decides whether split may take the next argument as the value. When false, "--json=1" is
  // refused, and a word after "--json" is read on its own.
  bool takesValue;
  unsigned commands;  // bits of the commands it applies to; kGlobal: all
  // When false, a later use replaces the earlier one: "--timeout 5s --timeout 9s" leaves 9s. When
  // true, the values pile up in the order given.
  bool repeatable = false;
};

constexpr std::array kFlags = {
    FlagSpec{"address", true, kGlobal},
    FlagSpec{"token", true, kGlobal},
    FlagSpec{"timeout", true, kGlobal},
    FlagSpec{"help", false, kGlobal},
    FlagSpec{"name", true, kProblemFields},
    FlagSpec{"statement", true, kProblemFields},
    FlagSpec{"time-limit", true, kProblemFields},
    FlagSpec{"memory-limit", true, kProblemFields},
    FlagSpec{"tests", true, bit(Command::Create)},
    FlagSpec{"chunk-size", true, bit(Command::Create)},
    FlagSpec{"group", true, bit(Command::Create), true},
    FlagSpec{"json", false, kJson},
    FlagSpec{"view", true, kShows},
    FlagSpec{"page-size", true, bit(Command::List)},
    FlagSpec{"page-token", true, bit(Command::List)},
    FlagSpec{"all", false, bit(Command::List)},
    FlagSpec{"output", true, bit(Command::Tests) | bit(Command::File)},
    FlagSpec{"problem", true, bit(Command::Import)},
    FlagSpec{"activate", false, bit(Command::Import)},
    FlagSpec{"message", true, bit(Command::Import)},
    FlagSpec{"revision", true, bit(Command::Sync)},
    FlagSpec{"max-size", true, bit(Command::Sync)},
    FlagSpec{"jobs", true, bit(Command::Sync)},
    FlagSpec{"lb", true, kGlobal},
};

// The returned pointer refers to the static table, so it stays valid for the whole run; split
// collects such pointers. The match is exact, so abbreviations such as "--time" are not found.
const FlagSpec* findFlag(std::string_view name) {
  for (const FlagSpec& spec : kFlags) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

constexpr std::array kCommands = {
    Command::Create,   Command::Read,     Command::Delete,         Command::List,
    Command::Update,   Command::Tests,    Command::Import,         Command::Revisions,
    Command::Revision, Command::Activate, Command::DeleteRevision, Command::File,
    Command::Sync};

// Compares against CommandName, so the typed spelling and the one in messages can't drift apart.
// The match is case-sensitive, and None is the "no match" answer that split turns into an error.
Command commandByName(std::string_view name) {
  for (const Command command : kCommands) {
    if (CommandName(command) == name) return command;
  }
  return Command::None;
}

Err usage(std::string text) { return errors::New(std::move(text)); }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A whole decimal int32 no smaller than min.
Result<std::int32_t> parseInt32(std::string_view what, std::string_view text, std::int32_t min) {
  // Parsed as 64 bits so that a number just past int32, such as 2147483648, is read whole and
  // fails the range check; one too large even for 64 bits is caught through ec.
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text: "12a" parses as 12 but stops before the "a". from_chars
  // skips no spaces and accepts no leading "+", so " 5" and "+5" fail too.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return {0, usage("invalid " + std::string(what) + " " + quoted(text) +
                     ": want a whole number from " + std::to_string(min) + " to " +
                     std::to_string(std::numeric_limits<std::int32_t>::max()))};
  }
  return {static_cast<std::int32_t>(value), nullptr};
}

// A size in bytes with an optional binary suffix: "1073741824", "512M", "10GiB".
Result<std::int64_t> parseSize(std::string_view what, std::string_view text) {
  const Err bad = usage("invalid " + std::string(what) + " " + quoted(text) +
                        ": want a number of bytes, e.g. 1073741824, 512M or 10G");
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || value < 1) return {0, bad};
  const std::string_view suffix(end, text.data() + text.size() - end);
  int shift = 0;
  if (suffix == "K" || suffix == "k" || suffix == "KiB") {
    shift = 10;
  } else if (suffix == "M" || suffix == "MiB") {
    shift = 20;
  } else if (suffix == "G" || suffix == "GiB") {
    shift = 30;
  } else if (suffix == "T" || suffix == "TiB") {
    shift = 40;
  } else if (!suffix.empty()) {
    return {0, bad};
  }
  if (value > (std::numeric_limits<std::int64_t>::max() >> shift)) return {0, bad};
  return {value << shift, nullptr};
}

// A byte count with an optional binary suffix: "65536", "64K", "64KiB", "1M", "1MiB".
Result<std::int64_t> parseChunkSize(std::string_view text) {
  Result<std::int64_t> size = parseSize("--chunk-size", text);
  if (size.err || size.value > kMaxChunkSize) {
    return {0, usage("invalid --chunk-size " + quoted(text) + ": want from 1 byte to " +
                     std::to_string(kMaxChunkSize) + " bytes, e.g. 65536, 64K or 1M")};
  }
  return size;
}

// What split hands to ParseArgs: words sorted but not yet converted. An entry in `values` holds at
// least one string, which ParseArgs relies on when it takes the last one.
struct RawArgs {
  Command command = Command::None;
  bool help = false;
  // The keys view the names in kFlags, not the arguments, so they outlive the argument vector; the
  // values are copies.
  std::map<std::string_view, std::vector<std::string>> values;  // flag name -> values given
  std::vector<std::string> positionals;                         // after the command
};

// The first pass: splits flags, the command and positional arguments, and checks that each
// flag exists and belongs to the command. Values are checked later, so that --help works
// even next to a value that would not parse.
Result<RawArgs> split(const std::vector<std::string>& args) {
  RawArgs raw;
  // Flags may come before the command, so whether they apply to it can't be judged while scanning;
  // they are gathered here and checked after the loop.
  std::vector<const FlagSpec*> seen;
  bool flagsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or an empty argument is too short to be a flag and counts as a plain word. After
    // "--" everything does, so "-5" can then be a positional instead of an unknown flag.
    if (flagsEnded || arg.size() < 2 || arg[0] != '-') {
      // The first plain word has to be the command, even after "--"; later ones are positionals,
      // whose number ParseArgs checks once it knows the command.
      if (raw.command == Command::None) {
        raw.command = commandByName(arg);
        if (raw.command == Command::None) return {{}, usage("unknown command " + quoted(arg))};
      } else {
        raw.positionals.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      flagsEnded = true;
      continue;
    }
    if (arg == "-h") {
      raw.help = true;
      continue;
    }
    std::string_view name;
    std::optional<std::string> value;
    // Only the exact word "-o" is the short form, with its value in the next argument; "-oFILE"
    // and "-o=FILE" fall through to the unknown-flag error.
    if (arg == "-o") {
      name = "output";
    } else if (!arg.starts_with("--")) {
      return {{}, usage("unknown flag " + quoted(arg))};
    } else {
      name = std::string_view(arg).substr(2);
      // Splits at the first "=", so the value may contain more of them: "--name=a=b" gives the
      // name "name" and the value "a=b". "--name=" gives an empty value, which differs from no
      // value.
      if (const auto eq = name.find('='); eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
    }
    const FlagSpec* spec = findFlag(name);
    if (spec == nullptr) return {{}, usage("unknown flag --" + std::string(name))};
    if (!spec->takesValue) {
      if (value) return {{}, usage("flag --" + std::string(name) + " takes no value")};
      if (spec->name == "help") raw.help = true;
      // Stores a single placeholder element: for a switch only the presence of the key matters,
      // and repeating it changes nothing.
      raw.values[spec->name] = {""};
    } else {
      if (!value) {
        if (i + 1 >= args.size()) {
          return {{}, usage("flag --" + std::string(name) + " needs a value")};
        }
        // Takes the next argument whatever it looks like and steps over it. That is how "-o -"
        // works, and also why "--name --json" sets the name to "--json".
        value = args[++i];
      }
      std::vector<std::string>& given = raw.values[spec->name];
      if (!spec->repeatable) given.clear();  // the last one counts
      given.push_back(std::move(*value));
    }
    seen.push_back(spec);
  }
  for (const FlagSpec* spec : seen) {
    // None has bit 0, which no mask contains, so a command-specific flag without a command gets
    // here as well and leaves through the break. Global flags pass before the mask is used.
    if (spec->commands != kGlobal && (spec->commands & bit(raw.command)) == 0) {
      if (raw.command == Command::None) break;  // reported below as a missing command
      return {{},
              usage("flag --" + std::string(spec->name) + " does not apply to " +
                    std::string(CommandName(raw.command)))};
    }
  }
  return {std::move(raw), nullptr};
}

// A variable that is set but empty counts as unset, so exporting an empty address still yields the
// default.
std::string envOr(const Env& env, std::string_view name, std::string_view fallback) {
  const auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::string(fallback);
  return it->second;
}

// The arguments of the commands of revisions, after the global flags.
template <class Value>
Result<Options> parsePackageArgs(Options options, const RawArgs& raw, const Value& value) {
  const std::string name(CommandName(raw.command));
  const std::vector<std::string>& args = raw.positionals;
  PackageOptions& package = options.package;
  const auto id = [&]() -> Err {
    Result<std::int32_t> parsed = parseInt32("problem id", args[0], 1);
    if (parsed.err) return parsed.err;
    options.id = parsed.value;
    return nullptr;
  };
  const auto revision = [&](std::int32_t min) -> Err {
    Result<std::int32_t> parsed = parseInt32("revision", args[1], min);
    if (parsed.err) return parsed.err;
    package.revision = parsed.value;
    return nullptr;
  };
  switch (raw.command) {
    case Command::Import: {
      if (args.size() != 1) return {{}, usage("import takes exactly one FILE.zip or folder")};
      package.path = args[0];
      if (const std::string* problem = value("problem")) {
        Result<std::int32_t> parsed = parseInt32("--problem", *problem, 1);
        if (parsed.err) return {{}, parsed.err};
        package.problemId = parsed.value;
      }
      package.activate = value("activate") != nullptr;
      if (const std::string* message = value("message")) package.message = *message;
      if (!IsUtf8(package.message)) return {{}, usage("--message is not UTF-8 text")};
      break;
    }
    case Command::Revisions:
      if (args.size() != 1) return {{}, usage("revisions takes exactly one problem id")};
      if (Err err = id()) return {{}, err};
      break;
    case Command::Revision:
      if (args.empty() || args.size() > 2) {
        return {{}, usage("revision takes a problem id and, optionally, a revision")};
      }
      if (Err err = id()) return {{}, err};
      if (args.size() == 2) {
        if (Err err = revision(0)) return {{}, err};
      }
      break;
    case Command::Activate:
    case Command::DeleteRevision:
      if (args.size() != 2) return {{}, usage(name + " takes a problem id and a revision")};
      if (Err err = id()) return {{}, err};
      if (Err err = revision(1)) return {{}, err};
      break;
    case Command::File: {
      if (args.size() != 2) return {{}, usage("file takes a problem id and a SHA-256")};
      if (Err err = id()) return {{}, err};
      package.sha256 = args[1];
      const std::string* output = value("output");
      if (output == nullptr || output->empty()) {
        return {{}, usage("file needs -o FILE (or -o - for standard output)")};
      }
      options.outputPath = *output;
      break;
    }
    case Command::Sync: {
      if (args.size() != 2) return {{}, usage("sync takes a problem id and a folder")};
      if (Err err = id()) return {{}, err};
      package.path = args[1];
      if (const std::string* n = value("revision")) {
        Result<std::int32_t> parsed = parseInt32("--revision", *n, 0);
        if (parsed.err) return {{}, parsed.err};
        package.revision = parsed.value;
      }
      if (const std::string* size = value("max-size")) {
        Result<std::int64_t> parsed = parseSize("--max-size", *size);
        if (parsed.err) return {{}, parsed.err};
        package.maxSize = parsed.value;
      }
      if (const std::string* jobs = value("jobs")) {
        Result<std::int32_t> parsed = parseInt32("--jobs", *jobs, 1);
        if (parsed.err) return {{}, parsed.err};
        package.jobs = std::min(parsed.value, 64);
      }
      break;
    }
    default:
      break;
  }
  return {std::move(options), nullptr};
}

}  // namespace

std::string_view CommandName(Command command) {
  switch (command) {
    case Command::Create:
      return "create";
    case Command::Read:
      return "read";
    case Command::Delete:
      return "delete";
    case Command::List:
      return "list";
    case Command::Update:
      return "update";
    case Command::Tests:
      return "tests";
    case Command::Import:
      return "import";
    case Command::Revisions:
      return "revisions";
    case Command::Revision:
      return "revision";
    case Command::Activate:
      return "activate";
    case Command::DeleteRevision:
      return "delete-revision";
    case Command::File:
      return "file";
    case Command::Sync:
      return "sync";
    case Command::None:
      break;
  }
  return "";
}

Result<TestGroup> ParseTestGroup(std::string_view text) {
  const Err bad = usage("invalid --group " + quoted(text) +
                        ": want STRATEGY:AMOUNT, STRATEGY each_test or complete_group, AMOUNT a "
                        "whole number from 0, e.g. each_test:10");
  // Splits at the first colon. A second one lands in the amount and fails there, since "10:5" is
  // not a whole number: "each_test:10:5" is refused.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {{}, bad};
  const std::string_view strategy = text.substr(0, colon);
  TestGroup group;
  if (strategy == "each_test" || strategy == "EACH_TEST") {
    group.strategy = problem::v1::EACH_TEST;
  } else if (strategy == "complete_group" || strategy == "COMPLETE_GROUP") {
    group.strategy = problem::v1::COMPLETE_GROUP;
  } else {
    return {{}, bad};
  }
  const std::string_view amount = text.substr(colon + 1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(amount.data(), amount.data() + amount.size(), value);
  // The 64-bit value is compared with the int32 limit before the narrowing below, so a large
  // amount is refused instead of wrapped. Zero passes.
  if (amount.empty() || ec != std::errc() || end != amount.data() + amount.size() || value < 0 ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return {{}, bad};
  }
  group.amount = static_cast<std::int32_t>(value);
  return {group, nullptr};
}

// Adds up number-and-unit pairs in nanoseconds: "1m30s" reads 1 with "m" for 60e9, then 30 with
// "s" for 30e9, 90e9 in total. Units may come in any order and may repeat.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const Err bad = usage("invalid duration " + quoted(text) +
                        ": want a positive number with a unit (ns, us, ms, s, m, h), e.g. 10s, "
                        "500ms, 2m or 1m30s");
  struct Unit {
    std::string_view name;
    long double nanos;
  };
  // The first unit that the text starts with wins, so "ms" must come before "m".
  constexpr std::array kUnits = {Unit{"ns", 1},  Unit{"us", 1e3}, Unit{"ms", 1e6},
                                 Unit{"s", 1e9}, Unit{"m", 60e9}, Unit{"h", 3600e9}};
  if (text.empty()) return {{}, bad};
  long double total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t digits = 0;
    bool dot = false, anyDigit = false;
    // Measures the number at the front of `rest`. A second dot ends it, so "1.2.3s" leaves ".3s",
    // where no unit matches, and the text is refused.
    for (; digits < rest.size(); ++digits) {
      const char c = rest[digits];
      if (c >= '0' && c <= '9') {
        anyDigit = true;
      } else if (c == '.' && !dot) {
        dot = true;
      } else {
        break;
      }
    }
    // Catches a sign, a space, a bare unit and a lone dot. Digits on one side of the dot are
    // enough, so ".5s" and "5.s" both pass.
    if (!anyDigit) return {{}, bad};
    long double number = 0, scale = 1;
    bool fraction = false;
    for (char c : rest.substr(0, digits)) {
      if (c == '.') {
        fraction = true;
        continue;
      }
      // Each fractional digit is worth a tenth of the one before: for "1.25", number goes 1, then
      // 1.2 at scale 0.1, then 1.25 at scale 0.01.
      if (fraction) {
        scale /= 10;
        number += (c - '0') * scale;
      } else {
        number = number * 10 + (c - '0');
      }
    }
    rest.remove_prefix(digits);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (rest.starts_with(candidate.name)) {
        unit = &candidate;
        break;
      }
    }
    // A number must have a unit, even the last one, so "10" and "1m30" are refused.
    if (unit == nullptr) return {{}, bad};
    rest.remove_prefix(unit->name.size());
    total += number * unit->nanos;
  }
  const long double rounded = std::round(total);
  // Tested after rounding, so "0.4ns" becomes 0 and is refused. Both bounds must hold before the
  // cast, because converting a floating-point value that int64 can't hold is undefined; an
  // overlong number that grew to infinity stops at the upper one.
  if (!(rounded >= 1) ||
      rounded > static_cast<long double>(std::numeric_limits<std::int64_t>::max() / 2)) {
    return {{}, bad};
  }
  return {std::chrono::nanoseconds(static_cast<std::int64_t>(rounded)), nullptr};
}

Result<Options> ParseArgs(const std::vector<std::string>& args, const Env& env) {
  Result<RawArgs> first = split(args);
  if (first.err) return {{}, first.err};
  RawArgs& raw = first.value;

  Options options;
  options.command = raw.command;
  options.help = raw.help;
  if (options.help) return {std::move(options), nullptr};
  if (raw.command == Command::None) return {{}, usage("no command given")};

  const auto value = [&raw](std::string_view name) -> const std::string* {
    const auto it = raw.values.find(name);
    return it == raw.values.end() ? nullptr : &it->second.back();
  };

  options.address = envOr(env, kAddressEnv, kDefaultAddress);
  if (const std::string* address = value("address")) {
    if (address->empty()) return {{}, usage("flag --address needs a value")};
    options.address = *address;
  }
  if (const std::string* lb = value("lb")) {
    if (auto [config, err] = rpc::LbServiceConfig(*lb); err) return {{}, usage(err.Text())};
    options.lb = *lb;
  }
  options.token = envOr(env, kTokenEnv, "");
  if (const std::string* token = value("token")) options.token = *token;
  // Metadata values are visible ASCII and spaces; the token itself is never echoed.
  for (const char c : options.token) {
    if (c < 0x20 || c > 0x7E) {
      return {{}, usage("the token holds characters that cannot be sent as call metadata")};
    }
  }
  const bool transfer = raw.command == Command::Create || raw.command == Command::Tests ||
                        raw.command == Command::Import || raw.command == Command::File ||
                        raw.command == Command::Sync;
  options.timeout = transfer ? kDefaultTransferTimeout : kDefaultTimeout;
  if (const std::string* timeout = value("timeout")) {
    Result<std::chrono::nanoseconds> parsed = ParseDuration(*timeout);
    if (parsed.err) return {{}, errors::Wrap(parsed.err, "flag --timeout")};
    options.timeout = parsed.value;
  }
  options.json = value("json") != nullptr;
  if (const std::string* view = value("view")) {
    if (*view == "basic") {
      options.view = View::Basic;
    } else if (*view == "full") {
      options.view = View::Full;
    } else {
      return {{}, usage("invalid --view " + quoted(*view) + ": want basic or full")};
    }
  }

  const std::string name(CommandName(raw.command));
  if (raw.command >= Command::Import) return parsePackageArgs(std::move(options), raw, value);
  const bool takesId = raw.command != Command::Create && raw.command != Command::List;
  if (takesId) {
    if (raw.positionals.size() != 1) {
      return {{}, usage(name + " takes exactly one problem id")};
    }
    Result<std::int32_t> id = parseInt32("problem id", raw.positionals[0], 1);
    if (id.err) return {{}, id.err};
    options.id = id.value;
  } else if (!raw.positionals.empty()) {
    return {{}, usage(name + " takes no arguments, got " + quoted(raw.positionals[0]))};
  }

  if (raw.command == Command::Tests) {
    const std::string* output = value("output");
    if (output == nullptr || output->empty()) {
      return {{}, usage("tests needs -o FILE (or -o - for standard output)")};
    }
    options.outputPath = *output;
  }

  if (raw.command == Command::List) {
    ListOptions& list = options.list;
    if (const std::string* size = value("page-size")) {
      Result<std::int32_t> parsed = parseInt32("--page-size", *size, 1);
      if (parsed.err) return {{}, parsed.err};
      list.pageSize = parsed.value;
    }
    if (const std::string* token = value("page-token")) list.pageToken = *token;
    list.all = value("all") != nullptr;
  }

  if (raw.command != Command::Create && raw.command != Command::Update) {
    return {std::move(options), nullptr};
  }
  CreateOptions& create = options.create;
  const auto required = [&value, &name](std::string_view flag) -> Result<std::string> {
    const std::string* found = value(flag);
    if (found == nullptr || found->empty()) {
      return {{}, usage(name + " needs --" + std::string(flag))};
    }
    return {*found, nullptr};
  };
  std::vector<std::pair<std::string_view, std::string*>> paths = {
      {"name", &create.name}, {"statement", &create.statementPath}};
  if (raw.command == Command::Create) paths.emplace_back("tests", &create.testsPath);
  for (const auto& [flag, target] : paths) {
    Result<std::string> got = required(flag);
    if (got.err) return {{}, got.err};
    *target = std::move(got.value);
  }
  if (!IsUtf8(create.name)) return {{}, usage("--name is not UTF-8 text")};
  for (const auto& [flag, target] :
       {std::pair<std::string_view, std::int32_t*>{"time-limit", &create.timeLimit},
        {"memory-limit", &create.memoryLimit}}) {
    Result<std::string> got = required(flag);
    if (got.err) return {{}, got.err};
    Result<std::int32_t> number = parseInt32("--" + std::string(flag), got.value, 1);
    if (number.err) return {{}, number.err};
    *target = number.value;
  }
  if (const std::string* chunk = value("chunk-size")) {
    Result<std::int64_t> size = parseChunkSize(*chunk);
    if (size.err) return {{}, size.err};
    create.chunkSize = size.value;
  }
  if (const auto groups = raw.values.find("group"); groups != raw.values.end()) {
    for (const std::string& text : groups->second) {
      Result<TestGroup> group = ParseTestGroup(text);
      if (group.err) return {{}, group.err};
      create.groups.push_back(group.value);
    }
  }
  return {std::move(options), nullptr};
}

std::string HelpText(Command command) {
  constexpr std::string_view kGlobal =
      "Global flags (before or after the command):\n"
      "  --address HOST:PORT  the tester service (default $PROBLEMCTL_ADDRESS, else "
      "127.0.0.1:50051);\n"
      "                       any gRPC target, e.g. ipv4:127.0.0.1:50051,127.0.0.1:50052\n"
      "  --lb POLICY          load balancing over the target's addresses: pick_first "
      "(default)\n"
      "                       or round_robin (skips replicas down or NOT_SERVING)\n"
      "  --token T            session token, sent as call metadata \"token\" (default "
      "$PROBLEMCTL_TOKEN)\n"
      "  --timeout DURATION   deadline of the call (of each page for list), e.g. 10s, 500ms, "
      "2m\n"
      "                       (default 30s; 1h for create, tests, import and file)\n"
      "  -h, --help           show help\n";
  constexpr std::string_view kFields =
      "  --name N             the problem's name\n"
      "  --statement FILE     the statement, in LaTeX\n"
      "  --time-limit MS      time limit in milliseconds\n"
      "  --memory-limit MB    memory limit in megabytes\n";
  constexpr std::string_view kView =
      "  --view basic|full    full adds test groups, test data size and statement HTML "
      "(default basic)\n";
  std::string text;
  switch (command) {
    case Command::None:
      text =
          "usage: problemctl [global flags] COMMAND [flags]\n"
          "\n"
          "Manages problems of the tester service.\n"
          "\n"
          "Commands:\n"
          "  create  create a problem from a statement and a test file\n"
          "  read    show a problem\n"
          "  list    list the problems\n"
          "  update  replace a problem's name, statement and limits\n"
          "  tests   download a problem's test data\n"
          "  delete  delete a problem\n"
          "\n"
          "Packages and revisions:\n"
          "  import           import a Kattis or Polygon package as a problem or a revision\n"
          "  revisions        list a problem's revisions\n"
          "  revision         show a revision: tests, programs, statements, files\n"
          "  activate         make a revision the one the problem shows\n"
          "  delete-revision  delete a revision that is not active\n"
          "  file             download a file of a revision by its SHA-256\n"
          "  sync             keep a judge's copy of a revision: only what changed is downloaded\n"
          "\n"
          "Run \"problemctl COMMAND --help\" for the flags of a command.\n"
          "\n";
      break;
    case Command::Create:
      text =
          "usage: problemctl create --name N --statement FILE.tex --time-limit MS "
          "--memory-limit MB\n"
          "                         --tests FILE [--chunk-size BYTES] [--group "
          "STRATEGY:AMOUNT]...\n"
          "\n"
          "Creates a problem and prints its id. The test file is uploaded in chunks.\n"
          "\n" +
          std::string(kFields) +
          "  --tests FILE         the test data to upload\n"
          "  --chunk-size BYTES   upload chunk size, e.g. 65536, 64K, 1M (default 1M, at most " +
          std::to_string(kMaxChunkSize) +
          ")\n"
          "  --group S:N          a test group of N tests judged by strategy S, each_test or\n"
          "                       complete_group; repeat it for each group, in order\n"
          "\n";
      break;
    case Command::Read:
      text =
          "usage: problemctl read ID [--json] [--view basic|full]\n"
          "\n"
          "Shows a problem: its fields, then its statement.\n"
          "\n"
          "  --json               print one JSON object (id, name, description, time_limit,\n"
          "                       memory_limit, created_at, updated_at; absent times as null;\n"
          "                       with --view full also test_groups, test_data_size,\n"
          "                       statement_html)\n" +
          std::string(kView) + "\n";
      break;
    case Command::List:
      text =
          "usage: problemctl list [--page-size N] [--page-token T | --all] [--json] "
          "[--view basic|full]\n"
          "\n"
          "Lists problems in id order as a table, one page unless --all is given; the token of\n"
          "the next page, if any, goes to standard error.\n"
          "\n"
          "  --page-size N        problems per page (default the server's, 50; it caps at " +
          std::to_string(kMaxPageSize) +
          ")\n"
          "  --page-token T       start at the page that an earlier list pointed to\n"
          "  --all                follow the pages to the end\n"
          "  --json               print {\"problems\": [...], \"next_page_token\": \"...\"}, each "
          "problem\n"
          "                       as read --json prints it\n" +
          std::string(kView) + "\n";
      break;
    case Command::Update:
      text =
          "usage: problemctl update ID --name N --statement FILE.tex --time-limit MS "
          "--memory-limit MB\n"
          "\n"
          "Replaces all four fields of a problem; the new statement must convert, as on "
          "creation.\n"
          "Its test groups and test data stay.\n"
          "\n" +
          std::string(kFields) + "\n";
      break;
    case Command::Tests:
      text =
          "usage: problemctl tests ID -o FILE\n"
          "\n"
          "Downloads a problem's stored test data. FILE appears only once the download is "
          "complete;\n"
          "until then the data go to a temporary file beside it.\n"
          "\n"
          "  -o, --output FILE    where to write the test data; - for standard output\n"
          "\n";
      break;
    case Command::Delete:
      text =
          "usage: problemctl delete ID\n"
          "\n"
          "Deletes a problem.\n"
          "\n";
      break;
    case Command::Import:
      text =
          "usage: problemctl import FILE.zip|DIR [--problem ID] [--activate] [--message TEXT]\n"
          "\n"
          "Imports a Kattis or Polygon package: as a new problem, or with --problem as a new\n"
          "revision of that problem. A folder is zipped on the fly. Prints the problem and the\n"
          "revision, the warnings, and whether the package equals the latest revision.\n"
          "\n"
          "  --problem ID         a new revision of this problem\n"
          "  --activate           make the new revision the one the problem shows (a new\n"
          "                       problem's first revision always is)\n"
          "  --message TEXT       kept with the revision\n"
          "\n";
      break;
    case Command::Revisions:
      text =
          "usage: problemctl revisions ID [--json]\n"
          "\n"
          "Lists a problem's revisions, newest first.\n"
          "\n";
      break;
    case Command::Revision:
      text =
          "usage: problemctl revision ID [N] [--json]\n"
          "\n"
          "Shows revision N of a problem (default: the active one): limits, groups, tests,\n"
          "programs, statements and files with their SHA-256.\n"
          "\n"
          "  --json               print the revision as the protocol's JSON\n"
          "\n";
      break;
    case Command::Activate:
      text =
          "usage: problemctl activate ID N\n"
          "\n"
          "Makes revision N the active one: the problem shows its name, statement, limits\n"
          "and test groups.\n"
          "\n";
      break;
    case Command::DeleteRevision:
      text =
          "usage: problemctl delete-revision ID N\n"
          "\n"
          "Deletes revision N of a problem; the active revision cannot be deleted.\n"
          "\n";
      break;
    case Command::Sync:
      text =
          "usage: problemctl sync ID DIR [--revision N] [--max-size BYTES] [--jobs N]\n"
          "\n"
          "Keeps a judge's copy of a revision of a problem (default: the active one) under DIR:\n"
          "every file once in DIR/store by its SHA-256 (checked before it is kept), and the\n"
          "revision laid out in the package's layout in DIR/ID/rN, with DIR/ID/current\n"
          "switched to it at once. Only files the store lacks are downloaded, several at a\n"
          "time; a cut download resumes where it stopped. A revision already laid out costs\n"
          "one call.\n"
          "\n"
          "  --revision N         this revision instead of the active one\n"
          "  --max-size BYTES     then remove the least recently used files (and the trees\n"
          "                       no current link points at) until the store fits, e.g. 10G\n"
          "  --jobs N             downloads at once (default 4)\n"
          "\n";
      break;
    case Command::File:
      text =
          "usage: problemctl file ID SHA256 -o FILE\n"
          "\n"
          "Downloads a file of one of a problem's revisions by its SHA-256, and checks the\n"
          "bytes against it. FILE appears only once the download is complete and checked.\n"
          "\n"
          "  -o, --output FILE    where to write the file; - for standard output\n"
          "\n";
      break;
  }
  text += kGlobal;
  text += "\nExit status: 0 on success, 1 when a call or a file fails, 2 on bad usage.\n";
  return text;
}

}  // namespace tester::problemctl
