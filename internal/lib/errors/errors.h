// Error values for the whole code base.
//
// An error is an `Err`: a shared, immutable handle to an `ErrorValue`, or empty for "no
// error". Errors travel as return values next to results (see `Result`), never as
// exceptions. Every error has a text and may expose inner errors (`Unwrap`): one for a
// wrapping error, several for a joined error, two for a layered `Error` (its source and
// its code). `Is` matches an error against a target through that tree, depth first.
//
// Thread-safe: error values never change after they are made and may be shared freely.
#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace tester::errors {

class ErrorValue;

// Handle to an error value; empty means no error.
class [[nodiscard]] Err {
 public:
  Err() = default;
  Err(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): `return nullptr;` reads well
  explicit Err(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  const ErrorValue* get() const { return value_.get(); }
  const ErrorValue* operator->() const { return value_.get(); }

  // Text of the error; empty for no error.
  std::string Text() const;
  // Inner errors; empty for no error or an error that wraps nothing.
  std::vector<Err> Unwrap() const;

  // The same value (identity), not merely the same text.
  friend bool operator==(const Err& a, const Err& b) { return a.value_ == b.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// Base of every error value.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Text() const = 0;
  virtual std::vector<Err> Unwrap() const { return {}; }
  // Matching by value instead of identity; codes use it.
  virtual bool SameAs(const ErrorValue& other) const { return this == &other; }
};

// A result and the error that comes with it. On error the value is the type's default.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Err err;
};

// A new plain error with the given text, distinct from every other (like a sentinel).
Err New(std::string text);
// An error whose text is "msg: " followed by the inner error's text, wrapping it.
Err Wrap(Err inner, std::string_view msg);
// An error that joins several (empty ones are dropped); its text is their texts, one per
// line. Joining nothing but empty errors gives no error.
Err Join(std::vector<Err> errs);

// True when err is target or one of the errors it exposes matches target, depth first.
bool Is(const Err& err, const Err& target);

// The first error of type T in err's tree, depth first; nullptr when there is none.
template <class T>
const T* Find(const Err& err) {
  if (!err) return nullptr;
  if (const auto* hit = dynamic_cast<const T*>(err.get())) return hit;
  for (const Err& inner : err.Unwrap()) {
    if (const T* hit = Find<T>(inner)) return hit;
  }
  return nullptr;
}

// The system's description of an error number, in lower case: "no such file or directory".
std::string SystemDescription(int errnum);
// A failed operation on a named file: "<op> <path>: <description>" ("open .env: permission
// denied").
Err PathError(std::string_view op, std::string_view path, int errnum);

// The kind of a failure. 0 is no code.
enum class Code : std::uint8_t {
  ErrValidationFailed = 1,
  ErrInternal = 2,
  ErrExternal = 3,
  ErrNoPermission = 4,
  ErrUnknown = 5,
  ErrDeadlineExceeded = 6,
  ErrNotFound = 7,
  ErrAlreadyExists = 8,
  ErrConflict = 9,
  ErrUnimplemented = 10,
  ErrBadInput = 11,
  ErrUnauthenticated = 12,
};
using enum Code;

// The layer whose constructor made an `Error`.
enum class Layer : std::uint8_t {
  LayerTransport = 1,
  LayerService = 2,
  LayerStorage = 3,
};
using enum Layer;

std::string_view String(Code code);
std::string_view String(Layer layer);

// A code as an error value: its text is the code's text, and it matches every error
// value of the same code.
Err AsError(Code code);
// True when the code occurs anywhere in err's tree.
bool Is(const Err& err, Code code);

// Receives the members of a structured-log object.
class ObjectEncoder {
 public:
  virtual ~ObjectEncoder() = default;
  virtual void AddString(std::string_view key, std::string_view value) = 0;
};

// The layered error record: which layer raised it, the kind of failure, a message for the
// caller, the cause, and where it was raised.
class Error final : public ErrorValue {
 public:
  Error(Err src, Layer layer, Code code, std::string msg, std::string loc);

  const Err& src() const { return src_; }
  Layer layer() const { return layer_; }
  Code code() const { return code_; }
  const std::string& msg() const { return msg_; }
  // "file:line" of the code that called the constructor.
  const std::string& loc() const { return loc_; }

  // The code's text, ": ", the message.
  std::string Text() const override;
  // Always two entries: the source (possibly empty), then the code as an error value.
  std::vector<Err> Unwrap() const override;
  // "src" (only with a source), "layer", "code", "msg".
  void MarshalLogObject(ObjectEncoder& encoder) const;

 private:
  Err src_;
  Layer layer_;
  Code code_;
  std::string msg_;
  std::string loc_;
};

// "path:line" of a source position, the path as the build recorded it.
std::string location(const std::source_location& where);

Err wrap(Err src, Layer layer, Code code, std::string msg, std::string loc);

Err TransportError(Err src, Code code, std::string msg,
                   std::source_location where = std::source_location::current());
Err ServiceError(Err src, Code code, std::string msg,
                 std::source_location where = std::source_location::current());
Err StorageError(Err src, Code code, std::string msg,
                 std::source_location where = std::source_location::current());

}  // namespace tester::errors
