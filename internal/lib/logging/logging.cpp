#include "internal/lib/logging/logging.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "internal/lib/text/json_string.h"

namespace tester::logging {

using std::chrono::nanoseconds;
using std::chrono::system_clock;

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  return "unknown";
}

std::string_view CapitalLevelName(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
    case Level::DPanic:
      return "DPANIC";
    case Level::Panic:
      return "PANIC";
    case Level::Fatal:
      return "FATAL";
  }
  return "UNKNOWN";
}

namespace {

constexpr int kLevels = 7;
// 0 for debug up to 6 for fatal; a value outside the enumeration counts as debug.
size_t levelIndex(Level level) {
  const int i = static_cast<int>(level) - static_cast<int>(Level::Debug);
  return i >= 0 && i < kLevels ? static_cast<size_t>(i) : 0;
}

class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  // One write(2) for the whole line; a short write (a signal, a full pipe for a line
  // above PIPE_BUF) goes on with the rest of the same line.
  errors::Err Write(std::string_view line) override {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::New("write to standard error: " +
                           std::error_code(errno, std::generic_category()).message());
      }
      if (n == 0) return errors::New("write to standard error: nothing written");
      line.remove_prefix(static_cast<size_t>(n));
    }
    return nullptr;
  }

 private:
  int fd_;
};

// ---- Encoding ----

void appendInt(std::string& out, long long v, int width) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  (void)ec;  // 24 characters hold any long long
  const auto len = static_cast<int>(end - buf.data());
  for (int i = len; i < width; ++i) out += '0';
  out.append(buf.data(), end);
}

// Log lines are valid JSON whatever the bytes they carry.
void appendJsonString(std::string& out, std::string_view s) {
  text::AppendJsonString(out, s, {.shortBackspaceFormFeed = false, .replaceInvalidUtf8 = true});
}

// Go's float64(UnixNano())/1e9 printed with strconv 'f' and precision -1: the shortest
// fixed-notation text that reads back as the same double.
void appendEpochSeconds(std::string& out, system_clock::time_point ts) {
  const auto nanos = std::chrono::duration_cast<nanoseconds>(ts.time_since_epoch()).count();
  const double seconds = static_cast<double>(nanos) / 1e9;
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc()) {
    out += '0';
    return;
  }
  out.append(buf.data(), end);
}

// "2026-12-21T10:15:42.123+0100"; "Z" in place of the offset when it is zero.
void appendIso8601(std::string& out, system_clock::time_point ts, bool local) {
  const auto nanos = std::chrono::duration_cast<nanoseconds>(ts.time_since_epoch()).count();
  long long secs = nanos / 1'000'000'000;
  long long rest = nanos % 1'000'000'000;
  if (rest < 0) {
    --secs;
    rest += 1'000'000'000;
  }
  const auto tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if ((local ? localtime_r(&tt, &tm) : gmtime_r(&tt, &tm)) == nullptr) {
    appendInt(out, secs, 1);
    return;
  }
  appendInt(out, tm.tm_year + 1900LL, 4);
  out += '-';
  appendInt(out, tm.tm_mon + 1, 2);
  out += '-';
  appendInt(out, tm.tm_mday, 2);
  out += 'T';
  appendInt(out, tm.tm_hour, 2);
  out += ':';
  appendInt(out, tm.tm_min, 2);
  out += ':';
  appendInt(out, tm.tm_sec, 2);
  out += '.';
  appendInt(out, rest / 1'000'000, 3);
  if (tm.tm_gmtoff == 0) {
    out += 'Z';
    return;
  }
  long long minutes = tm.tm_gmtoff / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  appendInt(out, minutes / 60, 2);
  appendInt(out, minutes % 60, 2);
}

void appendCaller(std::string& out, const std::source_location& where) {
  const std::string_view file = where.file_name();
  std::string_view shown = file;
  if (const size_t last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (const size_t prev = file.rfind('/', last - 1); prev != std::string_view::npos) {
      shown = file.substr(prev + 1);
    }
  }
  out.append(shown);
  out += ':';
  appendInt(out, where.line(), 1);
}

// "module(mangled+0x1f) [0x55d0...]" becomes "demangled+0x1f (module) [0x55d0...]"; a
// frame without a symbol stays as backtrace_symbols gives it.
void appendFrame(std::string& out, std::string_view raw) {
  const size_t open = raw.find('(');
  const size_t plus = raw.find('+', open == std::string_view::npos ? 0 : open);
  const size_t close = raw.find(')', plus == std::string_view::npos ? 0 : plus);
  if (open == std::string_view::npos || plus == std::string_view::npos ||
      close == std::string_view::npos || plus == open + 1) {
    out.append(raw);
    return;
  }
  const std::string mangled(raw.substr(open + 1, plus - open - 1));
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  out.append(status == 0 && demangled != nullptr ? std::string_view(demangled) : mangled);
  std::free(demangled);  // NOLINT(cppcoreguidelines-no-malloc): __cxa_demangle mallocs
  out.append(raw.substr(plus, close - plus));
  out.append(" (");
  out.append(raw.substr(0, open));
  out += ')';
  out.append(raw.substr(close + 1));
}

// The current thread's stack, one frame per line, leaving out this function and the
// `skip` frames above it.
[[gnu::noinline]] std::string stacktrace(int skip) {
  std::array<void*, 64> frames{};
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  char** symbols = ::backtrace_symbols(frames.data(), n);
  std::string out;
  for (int i = 1 + skip; i < n; ++i) {
    if (!out.empty()) out += '\n';
    if (symbols != nullptr) {
      appendFrame(out, symbols[i]);
    } else {
      out += "0x";
      std::array<char, 20> buf{};
      auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(),
                                     reinterpret_cast<std::uintptr_t>(frames[i]), 16);
      (void)ec;
      out.append(buf.data(), end);
    }
  }
  std::free(symbols);  // NOLINT(cppcoreguidelines-no-malloc): backtrace_symbols mallocs
  return out;
}

// Members in order: compact (`"k":"v","o":{"a":"b"}`) or spaced (`"k": "v", ...`).
void appendMembers(std::string& out, std::initializer_list<const Field*> fields, bool spaced,
                   bool leadingComma) {
  const std::string_view colon = spaced ? ": " : ":";
  const std::string_view comma = spaced ? ", " : ",";
  bool first = !leadingComma;
  for (const Field* f : fields) {
    if (!first) out.append(comma);
    first = false;
    appendJsonString(out, f->key());
    out.append(colon);
    if (f->kind() == Field::Kind::String) {
      appendJsonString(out, f->value());
      continue;
    }
    out += '{';
    bool firstMember = true;
    for (const auto& [k, v] : f->members()) {
      if (!firstMember) out.append(comma);
      firstMember = false;
      appendJsonString(out, k);
      out.append(colon);
      appendJsonString(out, v);
    }
    out += '}';
  }
}

constexpr nanoseconds kSampleTick = std::chrono::seconds(1);
constexpr std::uint64_t kSampleFirst = 100;
constexpr std::uint64_t kSampleThereafter = 100;

}  // namespace

// ---- Sampling ----

// Counters live in shards, one set per level, each behind its own mutex, so that
// concurrent entries of different messages rarely meet and the count of one pair is
// exact. A shard that has grown drops the counters whose window has ended: they would
// restart at the next entry anyway, so dropping them changes no decision.
class Sampler {
 public:
  Sampler(nanoseconds tick, std::uint64_t first, std::uint64_t thereafter)
      : tick_(tick.count()), first_(first), thereafter_(thereafter) {}

  bool Allow(Level level, std::string_view msg, system_clock::time_point now) {
    const long long t = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
    const size_t h = std::hash<std::string_view>{}(msg);
    Shard& shard = shards_[levelIndex(level) * kShardsPerLevel + h % kShardsPerLevel];
    std::uint64_t n = 0;
    {
      std::lock_guard lock(shard.mu);
      auto it = shard.counters.find(msg);
      if (it == shard.counters.end()) {
        if (shard.counters.size() >= kSweepAbove && t >= shard.nextSweep) {
          std::erase_if(shard.counters, [&](const auto& kv) { return expired(kv.second, t); });
          shard.nextSweep = t + tick_;
        }
        it = shard.counters.emplace(std::string(msg), Counter{t, 0}).first;
      }
      Counter& c = it->second;
      // A clock that went back also starts a new window.
      if (expired(c, t)) c = Counter{t, 0};
      n = ++c.count;
    }
    return n <= first_ || (thereafter_ != 0 && (n - first_) % thereafter_ == 0);
  }

 private:
  struct Counter {
    long long start;  // nanoseconds since the epoch
    std::uint64_t count;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex mu;
    std::unordered_map<std::string, Counter, Hash, std::equal_to<>> counters;
    long long nextSweep = 0;
  };
  static constexpr size_t kShardsPerLevel = 16;
  static constexpr size_t kSweepAbove = 1024;

  bool expired(const Counter& c, long long t) const { return t < c.start || t - c.start >= tick_; }

  long long tick_;
  std::uint64_t first_;
  std::uint64_t thereafter_;
  std::array<Shard, kLevels * kShardsPerLevel> shards_;
};

// ---- Logger ----

std::shared_ptr<Sink> StderrSink() {
  static const std::shared_ptr<Sink> sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

Logger::Logger(Preset preset, Options options)
    : preset_(preset),
      minLevel_(options.minLevel         ? *options.minLevel
                : preset == Preset::Prod ? Level::Info
                                         : Level::Debug),
      stackLevel_(preset == Preset::Prod ? Level::Error : Level::Warn),
      sink_(options.sink ? std::move(options.sink) : StderrSink()),
      errorOutput_(options.errorOutput ? std::move(options.errorOutput) : StderrSink()),
      clock_(options.clock ? std::move(options.clock) : Clock([] { return system_clock::now(); })),
      exit_(options.exit ? std::move(options.exit) : ExitFunc([](int status) { ::_exit(status); })),
      sampler_(preset == Preset::Prod
                   ? std::make_shared<Sampler>(kSampleTick, kSampleFirst, kSampleThereafter)
                   : nullptr) {
  // localtime_r reads TZ only once per process unless told to look again.
  if (preset == Preset::Dev) ::tzset();
}

Logger::~Logger() = default;

std::unique_ptr<Logger> Logger::Named(std::string_view name) const {
  auto named = std::make_unique<Logger>(*this);
  if (name.empty()) return named;
  if (!named->name_.empty()) named->name_ += '.';
  named->name_ += name;
  return named;
}

[[gnu::noinline]] void Logger::log(Level level, const Message& msg,
                                   std::initializer_list<const Field*> fields) const {
  if (!Enabled(level)) return;
  const system_clock::time_point now = clock_();
  // A fatal entry that sampling drops still ends the process.
  if (!sampler_ || sampler_->Allow(level, msg.text, now)) {
    // Taken here, so that the trace leaves out exactly this frame and starts at the code
    // that logged (the level methods are inlined into it).
    const std::string stack = level >= stackLevel_ ? stacktrace(1) : std::string();
    std::string line = preset_ == Preset::Prod ? encodeJson(level, now, msg, fields, stack)
                                               : encodeConsole(level, now, msg, fields, stack);
    if (errors::Err err = sink_->Write(line)) {
      std::string report;
      appendIso8601(report, now, /*local=*/false);
      report += " write error: ";
      report += err.Text();
      report += '\n';
      (void)errorOutput_->Write(report);
    }
  }
  if (level == Level::Fatal) {
    (void)sink_->Sync();
    exit_(1);
  }
}

std::string Logger::encodeJson(Level level, system_clock::time_point ts, const Message& msg,
                               std::initializer_list<const Field*> fields,
                               std::string_view stack) const {
  std::string out;
  out.reserve(256);
  out += "{\"level\":\"";
  out += LevelName(level);
  out += "\",\"ts\":";
  appendEpochSeconds(out, ts);
  if (!name_.empty()) {
    out += ",\"logger\":";
    appendJsonString(out, name_);
  }
  out += ",\"caller\":";
  std::string caller;
  appendCaller(caller, msg.where);
  appendJsonString(out, caller);
  out += ",\"msg\":";
  appendJsonString(out, msg.text);
  appendMembers(out, fields, /*spaced=*/false, /*leadingComma=*/true);
  if (level >= stackLevel_) {
    out += ",\"stacktrace\":";
    appendJsonString(out, stack);
  }
  out += "}\n";
  return out;
}

std::string Logger::encodeConsole(Level level, system_clock::time_point ts, const Message& msg,
                                  std::initializer_list<const Field*> fields,
                                  std::string_view stack) const {
  std::string out;
  out.reserve(256);
  appendIso8601(out, ts, /*local=*/true);
  out += '\t';
  out += CapitalLevelName(level);
  if (!name_.empty()) {
    out += '\t';
    out += name_;
  }
  out += '\t';
  appendCaller(out, msg.where);
  out += '\t';
  out += msg.text;
  if (fields.size() > 0) {
    out += "\t{";
    appendMembers(out, fields, /*spaced=*/true, /*leadingComma=*/false);
    out += '}';
  }
  if (level >= stackLevel_) {
    out += '\n';
    out += stack;
  }
  out += '\n';
  return out;
}

errors::Result<std::unique_ptr<Logger>> NewLogger(std::string_view env) {
  return NewLogger(env, "");
}

errors::Result<std::unique_ptr<Logger>> NewLogger(std::string_view env, std::string_view level) {
  Preset preset = Preset::Prod;
  if (env == "dev") {
    preset = Preset::Dev;
  } else if (env != "prod") {
    return {nullptr,
            errors::New("env expected \"prod\" or \"dev\", got \"" + std::string(env) + "\"")};
  }
  Logger::Options options;
  if (!level.empty()) {
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Fatal}) {
      if (level == LevelName(l)) options.minLevel = l;
    }
    if (!options.minLevel) {
      return {nullptr, errors::New("log level expected \"debug\", \"info\", \"warn\", \"error\" or "
                                   "\"fatal\", got \"" +
                                   std::string(level) + "\"")};
    }
  }
  return {std::make_unique<Logger>(preset, std::move(options)), nullptr};
}

}  // namespace tester::logging
