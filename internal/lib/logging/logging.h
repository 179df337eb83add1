// The process's structured logger, with two presets.
//
// "prod": one JSON object per line, level info and above, sampled per pair of level and
// message: of the entries of a pair within one second, the first 100 are written, after
// that every 100th (the 200th, the 300th...). A pair's second starts with its first entry
// after the previous one ended; counts are exact under concurrency and shared by all
// loggers made from one another with Named.
// "dev": tab-separated console lines, level debug and above, no sampling.
//
// Every entry is built as one complete line in memory and handed to the sink in a single
// `Write`; the default sink writes it to standard error with one write(2), so lines of
// different threads never interleave and no lock guards the sink.
//
// Thread-safe: a Logger never changes after it is made; the sampler synchronises itself.
// Fields own their keys and values, so a Field may outlive whatever it was made from.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/lib/errors/errors.h"

namespace tester::logging {

enum class Level : std::int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5,
};

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal".
std::string_view LevelName(Level level);
// "DEBUG", "INFO", ... "FATAL".
std::string_view CapitalLevelName(Level level);

enum class Preset : std::uint8_t { Prod, Dev };

// Where finished lines go. Write receives one whole line, newline included.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual errors::Err Write(std::string_view line) = 0;
  // Called before a fatal entry ends the process.
  virtual errors::Err Sync() { return nullptr; }
};

// The sink over file descriptor 2. Unbuffered: Sync has nothing to do.
std::shared_ptr<Sink> StderrSink();

using Clock = std::function<std::chrono::system_clock::time_point()>;
// Ends the process with the given status; must not return in production use.
using ExitFunc = std::function<void(int status)>;

// One member of an entry: a string, or an object given as its members in order.
class Field {
 public:
  enum class Kind : std::uint8_t { String, Object };
  using Members = std::vector<std::pair<std::string, std::string>>;

  Field(std::string key, std::string value)
      : kind_(Kind::String), key_(std::move(key)), value_(std::move(value)) {}
  Field(std::string key, Members members)
      : kind_(Kind::Object), key_(std::move(key)), members_(std::move(members)) {}

  Kind kind() const { return kind_; }
  const std::string& key() const { return key_; }
  const std::string& value() const { return value_; }
  const Members& members() const { return members_; }

 private:
  Kind kind_;
  std::string key_;
  std::string value_;
  Members members_;
};

inline Field String(std::string key, std::string value) {
  return Field(std::move(key), std::move(value));
}

// An object field from anything with `MarshalLogObject(errors::ObjectEncoder&)`, such as
// `errors::Error`. The members are taken at once, in the order the object writes them.
template <class T>
requires requires(const T& obj, errors::ObjectEncoder& enc) { obj.MarshalLogObject(enc); }
Field Object(std::string key, const T& obj) {
  class Collector final : public errors::ObjectEncoder {
   public:
    void AddString(std::string_view k, std::string_view v) override { members.emplace_back(k, v); }
    Field::Members members;
  };
  Collector collector;
  obj.MarshalLogObject(collector);
  return Field(std::move(key), std::move(collector.members));
}

// An entry's message and the place of the call that logs it. Converting from the
// message's text at the call records the caller's position.
struct Message {
  template <class S>
  requires std::convertible_to<const S&, std::string_view> Message(
      const S& msg,  // NOLINT(google-explicit-constructor): the conversion is the point
      std::source_location loc = std::source_location::current())
      : text(msg), where(loc) {}

  std::string_view text;
  std::source_location where;
};

class Sampler;

class Logger {
 public:
  struct Options {
    std::shared_ptr<Sink> sink;         // entries; default: StderrSink()
    std::shared_ptr<Sink> errorOutput;  // the logger's own failures; default: StderrSink()
    Clock clock;                        // default: system_clock::now
    ExitFunc exit;                      // called by Fatal; default: _exit
    std::optional<Level> minLevel;      // lowest level written; default: the preset's
  };

  explicit Logger(Preset preset, Options options = {});
  ~Logger();
  Logger(const Logger&) = default;
  Logger& operator=(const Logger&) = default;

  // A logger that shares this one's sink, clock and sampling, with the name appended
  // ("a" then "b" gives "a.b").
  std::unique_ptr<Logger> Named(std::string_view name) const;
  const std::string& name() const { return name_; }

  bool Enabled(Level level) const { return level >= minLevel_; }

  // The level methods are always inlined into their caller, so that an entry's stack
  // trace starts at the code that logged it.

  template <class... F>
  requires(std::same_as<F, Field>&&...)
      [[gnu::always_inline]] void Debug(Message msg, const F&... fields) const {
    log(Level::Debug, msg, {&fields...});
  }
  template <class... F>
  requires(std::same_as<F, Field>&&...)
      [[gnu::always_inline]] void Info(Message msg, const F&... fields) const {
    log(Level::Info, msg, {&fields...});
  }
  template <class... F>
  requires(std::same_as<F, Field>&&...)
      [[gnu::always_inline]] void Warn(Message msg, const F&... fields) const {
    log(Level::Warn, msg, {&fields...});
  }
  template <class... F>
  requires(std::same_as<F, Field>&&...)
      [[gnu::always_inline]] void Error(Message msg, const F&... fields) const {
    log(Level::Error, msg, {&fields...});
  }
  // Writes the entry, syncs the sink and calls the exit function with 1. The default
  // exit is _exit(1): the process ends at once, whatever other threads are doing, and no
  // destructors run.
  template <class... F>
  requires(std::same_as<F, Field>&&...)
      [[gnu::always_inline]] void Fatal(Message msg, const F&... fields) const {
    log(Level::Fatal, msg, {&fields...});
  }

 private:
  void log(Level level, const Message& msg, std::initializer_list<const Field*> fields) const;
  std::string encodeJson(Level level, std::chrono::system_clock::time_point ts, const Message& msg,
                         std::initializer_list<const Field*> fields, std::string_view stack) const;
  std::string encodeConsole(Level level, std::chrono::system_clock::time_point ts,
                            const Message& msg, std::initializer_list<const Field*> fields,
                            std::string_view stack) const;

  Preset preset_;
  Level minLevel_;
  Level stackLevel_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<Sink> errorOutput_;
  Clock clock_;
  ExitFunc exit_;
  std::shared_ptr<Sampler> sampler_;  // null for dev
  std::string name_;
};

// The logger of the given preset, "prod" or "dev", writing to standard error. Any other
// value is an error: env expected "prod" or "dev", got "<value>".
errors::Result<std::unique_ptr<Logger>> NewLogger(std::string_view env);
// The same, writing from the given lowest level ("debug", "info", "warn", "error" or
// "fatal"; empty: the preset's own). Another level name is an error:
// log level expected "debug", "info", "warn", "error" or "fatal", got "<value>".
errors::Result<std::unique_ptr<Logger>> NewLogger(std::string_view env, std::string_view level);

}  // namespace tester::logging
