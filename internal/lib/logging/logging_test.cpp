/*
 * Drives the logger through memory sinks and a settable clock, then compares the bytes that come
 * out. The fixture builds loggers whose sink, error output, clock and exit function all belong to
 * it, so time moves only when a test moves it and a fatal entry returns to the test. Format tests
 * put the position of the logging call into an expected line and mask the stack trace, whose text
 * varies between builds. Sampling tests count the surviving lines, and the threaded ones check
 * that counts stay exact and lines stay whole. The last test uses the default sink by pointing
 * file descriptor 2 at a file.
 */
#include "internal/lib/logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace tester::logging {
namespace {

using std::chrono::system_clock;

// 2026-12-21T09:15:42.1234567Z
constexpr long long kNow = 1797844542123456700LL;

// Keeps lines and events in memory. The mutex is needed because loggers call the sink from many
// threads without a lock of their own.
class CaptureSink final : public Sink {
 public:
  errors::Err Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // A failing write records neither a line nor an event. The error stays in force for later
    // writes, and Clear does not remove it.
    if (fail_) return fail_;
    lines_.emplace_back(line);
    events_.push_back("write");
    return nullptr;
  }
  errors::Err Sync() override {
    std::lock_guard lock(mu_);
    events_.push_back("sync");
    return nullptr;
  }
  void FailWith(errors::Err err) {
    std::lock_guard lock(mu_);
    fail_ = std::move(err);
  }
  // Lets the fixture's exit function add its mark to the same sequence as writes and syncs, so one
  // list shows their order.
  void Event(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so the caller can index it while other threads still
  // write.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
    events_.clear();
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  errors::Err fail_;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
};

// Sets TZ for the test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ is put back as unset, not as an empty string, since the C library treats the two
  // differently. The tzset call makes it read the restored value at once.
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would put the old zone back when it died, while the original scope was still running.
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// The clock and exit lambdas capture the fixture, so a logger from Make must not outlive the test
// that made it.
class LoggerTest : public ::testing::Test {
 protected:
  // Loggers from separate calls write to the same sinks and read the same clock but do not share
  // sampling counts; only loggers derived with Named do.
  Logger Make(Preset preset) {
    Logger::Options options;
    options.sink = sink_;
    options.errorOutput = errorOutput_;
    options.clock = [this] {
      // Needs a system_clock that ticks in nanoseconds: a conversion that loses precision is not
      // implicit, and the last digits of kNow would be lost.
      return system_clock::time_point(std::chrono::nanoseconds(now_.load()));
    };
    // Unlike the default exit this one returns, so Fatal comes back to the test and can be called
    // repeatedly.
    options.exit = [this](int status) { sink_->Event("exit " + std::to_string(status)); };
    return Logger(preset, std::move(options));
  }
  void Advance(std::chrono::nanoseconds d) { now_ += d.count(); }

  // "logging/logging_test.cpp:<line>"
  static std::string Caller(int line) { return "logging/logging_test.cpp:" + std::to_string(line); }

  ScopedTz tz_{"UTC"};
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<CaptureSink> errorOutput_ = std::make_shared<CaptureSink>();
  // Atomic because the clock is read from every logging thread.
  std::atomic<long long> now_{kNow};
};

// Picks the level method at run time. The Message arrives already made, so it carries the position
// of LogAt's caller. DPanic and Panic have no method and fail the test.
void LogAt(const Logger& log, Level level, Message msg) {
  switch (level) {
    case Level::Debug:
      return log.Debug(msg);
    case Level::Info:
      return log.Info(msg);
    case Level::Warn:
      return log.Warn(msg);
    case Level::Error:
      return log.Error(msg);
    case Level::Fatal:
      return log.Fatal(msg);
    default:
      FAIL() << "no method for level " << LevelName(level);
  }
}

// The line with the text of its stack trace replaced by STACK: in JSON the value of
// "stacktrace", in a console line everything after the first line.
std::string MaskStack(const std::string& line) {
  const std::string key = ",\"stacktrace\":\"";
  if (size_t at = line.find(key); at != std::string::npos) {
    // Newlines inside a JSON string are escaped, so frames are separated by a backslash and an n.
    // If none comes before the closing quote, the search gives npos or a later place, both at
    // least end, and the added note makes the comparison fail.
    const size_t end = line.rfind("\"}\n");
    if (end == std::string::npos || end < at + key.size()) return line;
    // Real frames, each on a line of its own.
    if (line.find("\\n", at) >= end) return line + " (one frame only)";
    // Dropping one character from the key removes the opening quote too, which is why the expected
    // lines say "stacktrace":STACK without quotes.
    return line.substr(0, at + key.size() - 1) + "STACK}\n";
  }
  // In a console line without a trace the first newline is also the last character, so the line is
  // returned unchanged.
  const size_t first = line.find('\n');
  if (first != std::string::npos && first + 1 < line.size()) {
    const std::string rest = line.substr(first + 1);
    // A lone newline, or a rest whose first newline is its last character, holds at most one
    // frame.
    if (rest.size() < 2 || rest.find('\n') == rest.size() - 1) return line + " (one frame only)";
    return line.substr(0, first + 1) + "STACK\n";
  }
  return line;
}

// The lambda receives a finished Message instead of making one, so the recorded position is the
// line in the test loop that calls write, not a line of the table.
struct FormatCase {
  const char* name;
  const char* loggerName;  // "" for the process logger
  std::function<void(const Logger&, Message)> write;
  std::string want;  // CALLER stands for the call's position
};

// Replaces the first CALLER only, 6 being its length; text without it comes back unchanged.
std::string ReplaceCaller(std::string want, const std::string& caller) {
  const size_t at = want.find("CALLER");
  if (at != std::string::npos) want.replace(at, 6, caller);
  return want;
}

// Has no source error, so its logged object has no "src" member; kNotFound below wraps one and
// shows it first.
const errors::Err kNoPermission =
    errors::ServiceError(nullptr, errors::ErrNoPermission, "permission denied");
const errors::Err kNotFound =
    errors::StorageError(errors::New("no rows in result set"), errors::ErrNotFound, "no problem");

// The error must contain an errors::Error, because the result of Find is dereferenced without a
// test.
const errors::Error& Record(const errors::Err& err) { return *errors::Find<errors::Error>(err); }

TEST_F(LoggerTest, ProdLines) {
  // The final "\n" stands outside the raw strings, where it would be a backslash and an n. The
  // time is kNow in seconds without trailing zeros: 1797844542123456700 ns gives
  // 1797844542.1234567.
  const FormatCase cases[] = {
      {"message only", "", [](const Logger& l, Message m) { l.Info(m); },
       R"({"level":"info","ts":1797844542.1234567,"caller":"CALLER","msg":"hello"})"
       "\n"},
      {"fields in order", "",
       [](const Logger& l, Message m) { l.Warn(m, String("zeta", "1"), String("alpha", "2")); },
       R"({"level":"warn","ts":1797844542.1234567,"caller":"CALLER","msg":"hello",)"
       R"("zeta":"1","alpha":"2"})"
       "\n"},
      {"named", "tester", [](const Logger& l, Message m) { l.Info(m); },
       R"({"level":"info","ts":1797844542.1234567,"logger":"tester","caller":"CALLER",)"
       R"("msg":"hello"})"
       "\n"},
      {"record without source", "",
       [](const Logger& l, Message m) { l.Info(m, Object("err", Record(kNoPermission))); },
       R"({"level":"info","ts":1797844542.1234567,"caller":"CALLER","msg":"hello",)"
       R"("err":{"layer":"service","code":"permission error","msg":"permission denied"}})"
       "\n"},
      {"record with source", "",
       [](const Logger& l, Message m) { l.Info(m, Object("err", Record(kNotFound))); },
       R"({"level":"info","ts":1797844542.1234567,"caller":"CALLER","msg":"hello",)"
       R"("err":{"src":"no rows in result set","layer":"storage","code":"not found error",)"
       R"("msg":"no problem"}})"
       "\n"},
      {"stack trace last, from error", "",
       [](const Logger& l, Message m) { l.Error(m, String("error", "boom")); },
       R"({"level":"error","ts":1797844542.1234567,"caller":"CALLER","msg":"hello",)"
       R"("error":"boom","stacktrace":STACK})"
       "\n"},
      {"the service's entry", "",
       [](const Logger& l, Message m) {
         l.Fatal(m, String("error", "listen tcp: accept: too many open files"));
       },
       R"({"level":"fatal","ts":1797844542.1234567,"caller":"CALLER","msg":"hello",)"
       R"("error":"listen tcp: accept: too many open files","stacktrace":STACK})"
       "\n"},
  };
  // All cases log "hello" through one sampler at a fixed time, so the table must stay below 100
  // entries per level or lines would be dropped.
  const Logger base = Make(Preset::Prod);
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    // An empty name leaves the logger unnamed, and the "logger" member is then absent.
    const auto log = base.Named(c.loggerName);
    // Must stay directly above the call: the position is recorded where Message("hello") is
    // converted, one line down.
    const int line = __LINE__ + 1;
    c.write(*log, Message("hello"));
    const auto lines = sink_->lines();
    // Stops the test before lines[0] is read from an empty vector.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MaskStack(lines[0]), ReplaceCaller(c.want, Caller(line)));
  }
}

TEST_F(LoggerTest, DevLines) {
  // The time keeps three decimals, .1234567 becoming .123, and ends in Z because the fixture sets
  // the zone to UTC.
  const FormatCase cases[] = {
      {"no fields, no trailing tab", "", [](const Logger& l, Message m) { l.Debug(m); },
       "2026-12-21T09:15:42.123Z\tDEBUG\tCALLER\thello\n"},
      {"fields as one spaced object", "",
       [](const Logger& l, Message m) { l.Info(m, String("error", "x"), String("n", "y")); },
       "2026-12-21T09:15:42.123Z\tINFO\tCALLER\thello\t{\"error\": \"x\", \"n\": \"y\"}\n"},
      {"name after the level", "tester",
       [](const Logger& l, Message m) { l.Info(m, String("k", "v")); },
       "2026-12-21T09:15:42.123Z\tINFO\ttester\tCALLER\thello\t{\"k\": \"v\"}\n"},
      {"record", "",
       [](const Logger& l, Message m) { l.Info(m, Object("err", Record(kNotFound))); },
       "2026-12-21T09:15:42.123Z\tINFO\tCALLER\thello\t{\"err\": {\"src\": \"no rows in result "
       "set\", \"layer\": \"storage\", \"code\": \"not found error\", \"msg\": \"no problem\"}}\n"},
      {"stack trace on the next lines, from warn", "",
       [](const Logger& l, Message m) { l.Warn(m, String("k", "v")); },
       "2026-12-21T09:15:42.123Z\tWARN\tCALLER\thello\t{\"k\": \"v\"}\nSTACK\n"},
  };
  const Logger base = Make(Preset::Dev);
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    const auto log = base.Named(c.loggerName);
    const int line = __LINE__ + 1;
    c.write(*log, Message("hello"));
    const auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MaskStack(lines[0]), ReplaceCaller(c.want, Caller(line)));
  }
}

TEST_F(LoggerTest, NamesJoinWithDots) {
  const Logger base = Make(Preset::Prod);
  // The temporary loggers live until the end of the full expression, so chaining through them is
  // valid.
  base.Named("a")->Named("b")->Info("x");
  base.Named("a")->Named("")->Info("y");
  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("ts":1797844542.1234567,"logger":"a.b","caller")"), std::string::npos)
      << lines[0];
  // An empty name adds no dot: "a" stays "a".
  EXPECT_NE(lines[1].find(R"("logger":"a","caller")"), std::string::npos) << lines[1];
}

TEST_F(LoggerTest, StackTraceStartsAtTheCaller) {
  const Logger log = Make(Preset::Dev);
  log.Error("x");
  const auto lines = sink_->lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // The first newline ends the entry itself, and the text up to the next one is the top frame.
  const size_t first = line.find('\n');
  ASSERT_NE(first, std::string::npos);
  // The top frame is this test's body, not the logger's own code; the frames are named
  // when the binary exports its symbols, otherwise they show module and offset.
  const std::string top = line.substr(first + 1, line.find('\n', first + 1) - first - 1);
  // The full prefix with the trailing colons is needed, since the test's own class name also
  // starts with Logger.
  EXPECT_EQ(top.find("tester::logging::Logger::"), std::string::npos) << line;
  EXPECT_EQ(top.find("tester::logging::(anonymous namespace)::stacktrace"), std::string::npos)
      << line;
}

TEST_F(LoggerTest, DevTimeIsLocalWithOffset) {
  struct Case {
    const char* name;
    const char* tz;
    long long nanos;
    std::string want;
  };
  // POSIX zone strings count hours west of UTC as positive, so CET-1 is +0100, and XYZ+3:30 turns
  // 09:15 into 05:45 at -0330. Adding 876543299 ns to kNow gives a fraction of .999999999, which
  // must print .999 and not carry into second 43. Minus 1.5 s must round down to second -2 plus
  // 500 ms, giving 23:59:58.500. The named zone needs the system's time zone database.
  const Case cases[] = {
      {"UTC", "UTC", kNow, "2026-12-21T09:15:42.123Z"},
      {"east of UTC", "CET-1", kNow, "2026-12-21T10:15:42.123+0100"},
      {"west, half hour", "XYZ+3:30", kNow, "2026-12-21T05:45:42.123-0330"},
      {"zero offset is Z", "ABC+0", kNow, "2026-12-21T09:15:42.123Z"},
      {"named zone", "Europe/Berlin", kNow, "2026-12-21T10:15:42.123+0100"},
      {"milliseconds truncate", "UTC", kNow + 876'543'299, "2026-12-21T09:15:42.999Z"},
      {"before the epoch", "UTC", -1'500'000'000, "1969-12-31T23:59:58.500Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one iteration, then returns the zone to the fixture's UTC.
    const ScopedTz tz(c.tz);
    sink_->Clear();
    now_ = c.nanos;
    Make(Preset::Dev).Info("x");
    const auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, lines[0].find('\t')), c.want);
  }
}

TEST_F(LoggerTest, ProdTimeIsShortestEpochSeconds) {
  struct Case {
    long long nanos;
    std::string want;
  };
  // A whole second has no decimal point, and 1000 ns prints as 0.000001, not with an exponent.
  const Case cases[] = {
      {kNow, "1797844542.1234567"},
      {1797844542000000000LL, "1797844542"},
      {1797844542500000000LL, "1797844542.5"},
      {1000, "0.000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    sink_->Clear();
    now_ = c.nanos;
    Make(Preset::Prod).Info("x");
    const auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), 1u);
    // The neighbouring ,"ts": and ,"caller" pin both ends of the number, so an extra digit would
    // not match.
    EXPECT_NE(lines[0].find(",\"ts\":" + c.want + ",\"caller\""), std::string::npos) << lines[0];
  }
}

TEST_F(LoggerTest, LevelThresholdsAndStackTraces) {
  struct Case {
    Preset preset;
    Level level;
    bool written;
    bool stack;
  };
  // Prod writes from info and adds a trace from error; dev writes from debug and adds one from
  // warn.
  const Case cases[] = {
      {Preset::Prod, Level::Debug, false, false}, {Preset::Prod, Level::Info, true, false},
      {Preset::Prod, Level::Warn, true, false},   {Preset::Prod, Level::Error, true, true},
      {Preset::Prod, Level::Fatal, true, true},   {Preset::Dev, Level::Debug, true, false},
      {Preset::Dev, Level::Info, true, false},    {Preset::Dev, Level::Warn, true, true},
      {Preset::Dev, Level::Error, true, true},    {Preset::Dev, Level::Fatal, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.preset == Preset::Prod ? "prod " : "dev ") +
                 std::string(LevelName(c.level)));
    sink_->Clear();
    const Logger log = Make(c.preset);
    EXPECT_EQ(log.Enabled(c.level), c.written);
    LogAt(log, c.level, "x");
    const auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
    if (!c.written) continue;
    // JSON shows a trace by its key, a console entry by a newline before its last character.
    const bool hasStack = c.preset == Preset::Prod
                              ? lines[0].find("\"stacktrace\":") != std::string::npos
                              : lines[0].find('\n') != lines[0].size() - 1;
    EXPECT_EQ(hasStack, c.stack) << lines[0];
  }
}

TEST_F(LoggerTest, EscapesJsonStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"quote and backslash", R"(say "hi" \o/)", R"(say \"hi\" \\o/)"},
      {"short escapes", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"other control characters", std::string("\x01\x1f\b\f", 4) + std::string(1, '\0'),
       R"(\u0001\u001f\u0008\u000c\u0000)"},
      {"DEL and slash kept", "\x7f/", "\x7f/"},
      {"valid UTF-8 kept", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e",
       "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9d\x84\x9e"},
      {"invalid byte",
       "a\xff"
       "b",
       R"(a\ufffdb)"},
      {"truncated sequence", "\xe2\x82", R"(\ufffd\ufffd)"},
      {"overlong form", "\xc0\xaf", R"(\ufffd\ufffd)"},
      {"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
  };
  const Logger log = Make(Preset::Prod);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_->Clear();
    // The same text serves as message, key and value, so one line checks all three places.
    log.Info(c.in, String(c.in, c.in));
    const auto lines = sink_->lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string want = "\"msg\":\"" + c.want + "\",\"" + c.want + "\":\"" + c.want + "\"}\n";
    // Without this check the unsigned subtraction below would wrap on a short line.
    ASSERT_GE(lines[0].size(), want.size());
    EXPECT_EQ(lines[0].substr(lines[0].size() - want.size()), want);
  }
}

// The values of field "n" of the lines, in order.
std::vector<int> Numbers(const std::vector<std::string>& lines) {
  std::vector<int> out;
  for (const std::string& line : lines) {
    const size_t at = line.find("\"n\":\"");
    // 5 is the length of "n":" with its quotes, and atoi stops at the closing quote. A line
    // without the field gives -1, which matches no expected number.
    out.push_back(at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 5));
  }
  return out;
}

// Both ends are included.
std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(LoggerTest, ProdSamplesPerLevelAndMessageInOneSecondWindows) {
  const Logger log = Make(Preset::Prod);
  for (int i = 1; i <= 300; ++i) log.Info("a", String("n", std::to_string(i)));
  // First 100, then every 100th: 200 and 300.
  std::vector<int> want = Range(1, 100);
  want.push_back(200);
  want.push_back(300);
  EXPECT_EQ(Numbers(sink_->lines()), want);

  // Still the same window just before its second ends; other pairs count on their own.
  sink_->Clear();
  // Entry 301 is still in the first window and is neither among the first 100 nor a multiple of
  // 100, so it is dropped and the output starts with "b".
  Advance(std::chrono::milliseconds(999));
  log.Info("a", String("n", "301"));
  for (int i = 1; i <= 150; ++i) log.Info("b", String("n", std::to_string(i)));
  for (int i = 1; i <= 120; ++i) log.Warn("a", String("n", std::to_string(i)));
  want = Range(1, 100);
  const std::vector<int> warn = Range(1, 100);
  // Info "b" and warn "a" each keep 1 to 100; neither reaches its 200th entry.
  want.insert(want.end(), warn.begin(), warn.end());
  EXPECT_EQ(Numbers(sink_->lines()), want);

  // A second after the window began, "a" starts over.
  sink_->Clear();
  // Now exactly 1000 ms after the first "a", which is enough for a new window, so 250 entries
  // leave 1 to 100 and 200.
  Advance(std::chrono::milliseconds(1));
  for (int i = 1; i <= 250; ++i) log.Info("a", String("n", std::to_string(i)));
  want = Range(1, 100);
  want.push_back(200);
  EXPECT_EQ(Numbers(sink_->lines()), want);
}

TEST_F(LoggerTest, ProdSamplingIsExactAcrossThreadsAndLoggers) {
  const Logger log = Make(Preset::Prod);
  const auto named = log.Named("other");
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it; the rest can go by reference since the
    // threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      const Logger& l = t % 2 == 0 ? log : *named;
      for (int i = 0; i < kEach; ++i) l.Info("same");
    });
  }
  for (auto& th : threads) th.join();
  // 8000 entries of one pair, whichever logger: 100, then 200, 300, ... 8000.
  EXPECT_EQ(sink_->lines().size(), 100u + (kThreads * kEach - 100) / 100);
}

TEST_F(LoggerTest, DevDoesNotSample) {
  const Logger log = Make(Preset::Dev);
  // 250 equal entries are enough to tell: sampling would keep only 101 of them, the first 100 and
  // the 200th.
  for (int i = 0; i < 250; ++i) log.Debug("a");
  EXPECT_EQ(sink_->lines().size(), 250u);
}

TEST_F(LoggerTest, FatalWritesSyncsThenExitsWithOne) {
  for (Preset preset : {Preset::Prod, Preset::Dev}) {
    SCOPED_TRACE(preset == Preset::Prod ? "prod" : "dev");
    sink_->Clear();
    Make(preset).Fatal("error starting server", String("error", "boom"));
    // Sink and exit function record into one list, so this checks order as well as presence.
    EXPECT_EQ(sink_->events(), (std::vector<std::string>{"write", "sync", "exit 1"}));
    ASSERT_EQ(sink_->lines().size(), 1u);
    EXPECT_NE(sink_->lines()[0].find("error starting server"), std::string::npos);
  }
}

TEST_F(LoggerTest, FatalDroppedBySamplingStillExits) {
  const Logger log = Make(Preset::Prod);
  // The 101st entry is over the limit and leaves no line, yet the exit function must still be
  // called for it, hence 100 lines and 101 exits.
  for (int i = 0; i < 101; ++i) log.Fatal("f");
  EXPECT_EQ(sink_->lines().size(), 100u);
  const auto events = sink_->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "exit 1"), 101);
}

TEST_F(LoggerTest, WriteFailuresGoToErrorOutput) {
  sink_->FailWith(errors::New("disk full"));
  Make(Preset::Prod).Info("x");
  const auto lines = errorOutput_->lines();
  ASSERT_EQ(lines.size(), 1u);
  // The report is plain text with a dev-style time, even from a prod logger.
  EXPECT_EQ(lines[0], "2026-12-21T09:15:42.123Z write error: disk full\n");
}

TEST(NewLoggerTest, AcceptsOnlyProdAndDev) {
  struct Case {
    std::string env;
    bool debugEnabled;  // tells the presets apart
    std::string err;
  };
  // Names are matched by exact case, and an empty one is refused too.
  const Case cases[] = {
      {"prod", false, ""},
      {"dev", true, ""},
      {"", false, R"(env expected "prod" or "dev", got "")"},
      {"Prod", false, R"(env expected "prod" or "dev", got "Prod")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env);
    auto [log, err] = NewLogger(c.env);
    EXPECT_EQ(err.Text(), c.err);
    // A logger comes back exactly when there is no error.
    ASSERT_EQ(log == nullptr, !c.err.empty());
    if (log) {
      EXPECT_EQ(log->Enabled(Level::Debug), c.debugEnabled);
    }
  }
}

TEST(NewLoggerTest, LevelNamesTheLowestLevelWritten) {
  struct Case {
    std::string env, level;
    Level lowest;  // the lowest level enabled
    std::string err;
  };
  // An empty level keeps the preset's own. "panic" is refused although Level has such a value, and
  // a bad env is reported even when the level is valid. Where an error is expected, lowest is not
  // used.
  const Case cases[] = {
      {"prod", "", Level::Info, ""},
      {"dev", "", Level::Debug, ""},
      {"prod", "debug", Level::Debug, ""},
      {"dev", "warn", Level::Warn, ""},
      {"dev", "fatal", Level::Fatal, ""},
      {"prod", "DEBUG", Level::Info,
       R"(log level expected "debug", "info", "warn", "error" or "fatal", got "DEBUG")"},
      {"prod", "panic", Level::Info,
       R"(log level expected "debug", "info", "warn", "error" or "fatal", got "panic")"},
      {"Prod", "debug", Level::Info, R"(env expected "prod" or "dev", got "Prod")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env + " " + c.level);
    auto [log, err] = NewLogger(c.env, c.level);
    EXPECT_EQ(err.Text(), c.err);
    ASSERT_EQ(log == nullptr, !c.err.empty());
    if (!log) continue;
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Fatal}) {
      EXPECT_EQ(log->Enabled(l), l >= c.lowest) << LevelName(l);
    }
  }
}

// Redirects fd 2 into a file for the scope.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    // Append mode sends each write to the end of the file, and truncation removes lines left by an
    // earlier run.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // The original descriptor must be saved before dup2 replaces it, or it could not be put back.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() { Restore(); }
  // May be called more than once: -1 marks the work as done, so the destructor does nothing after
  // an explicit call.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // A copy would restore and close the same saved descriptor a second time.
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  std::string path_;
  int saved_ = -1;
};

TEST_F(LoggerTest, DefaultSinkWritesWholeLinesFromManyThreads) {
  const std::string path = ::testing::TempDir() + "logging_test_stderr.txt";
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  {
    // Only the clock is replaced, so entries go through the default sink to descriptor 2. The dev
    // preset is needed because prod would sample these equal messages.
    Logger::Options options;
    options.clock = [] { return system_clock::time_point(std::chrono::nanoseconds(kNow)); };
    const Logger log(Preset::Dev, std::move(options));
    StderrToFile redirect(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // Each thread repeats its own letter, 'a' to 'h', so a line mixed from two threads shows
        // as a change of letter.
        const std::string payload(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kEach; ++i) log.Info("line", String("p", payload));
      });
    }
    // Joining before Restore keeps late lines from missing the file.
    for (auto& th : threads) th.join();
    redirect.Restore();
  }
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  std::istringstream lines(all.str());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const size_t open = line.find("\t{\"p\": \"");
    ASSERT_NE(open, std::string::npos) << "line " << count;
    // 8 is the length of the searched text, from the tab to the quote that opens the value.
    const std::string payload = line.substr(open + 8);
    // The 3000 letters plus the closing quote and brace; getline has already taken the newline.
    ASSERT_EQ(payload.size(), 3000u + 2) << "line " << count;
    EXPECT_EQ(payload.substr(3000), "\"}");
    // The first character that differs from the first letter must be the closing quote at 3000.
    EXPECT_EQ(payload.find_first_not_of(payload[0]), 3000u) << "line " << count;
  }
  // 8 * 200 = 1600 lines, none lost or split.
  EXPECT_EQ(count, kThreads * kEach);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace tester::logging
