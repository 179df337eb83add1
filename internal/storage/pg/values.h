// Statement parameters and the parsing of result values (text format).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/lib/errors/errors.h"
#include "internal/models/time.h"

namespace tester::storage::pg {

// Raw bytes for a bytea parameter, bound in binary form: sent as they are, with no escaping
// or encoding for the server to undo.
struct Bytes {
  std::string data;
};

// One bound parameter, in PostgreSQL's text form, or in binary form for Bytes; no value is
// NULL. Made implicitly from integers, bool, floating point, text, Bytes, std::nullopt and
// std::optional of any of these (an absent optional is NULL).
class Arg {
 public:
  Arg(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Arg(T v)
      : text_(std::to_string(v)) {}                          // NOLINT(google-explicit-constructor)
  Arg(bool v) : text_(v ? "true" : "false") {}               // NOLINT(google-explicit-constructor)
  Arg(double v);                                             // NOLINT(google-explicit-constructor)
  Arg(std::string v) : text_(std::move(v)) {}                // NOLINT(google-explicit-constructor)
  Arg(std::string_view v) : text_(std::string(v)) {}         // NOLINT(google-explicit-constructor)
  Arg(const char* v) : text_(std::string(v)) {}              // NOLINT(google-explicit-constructor)
  Arg(Bytes v) : text_(std::move(v.data)), binary_(true) {}  // NOLINT(google-explicit-constructor)
  template <class T>
  Arg(const std::optional<T>& v) {  // NOLINT(google-explicit-constructor)
    if (v) *this = Arg(*v);
  }

  // The text form, or the bytes themselves when binary(); std::nullopt for NULL.
  const std::optional<std::string>& text() const { return text_; }
  // Bound in binary form (a Bytes value).
  bool binary() const { return binary_; }

 private:
  std::optional<std::string> text_;
  bool binary_ = false;
};

// A 32-bit signed integer in decimal; values beyond 32 bits and anything that is not a whole
// number fail.
errors::Result<std::int32_t> ParseInt32(std::string_view text);
errors::Result<std::int64_t> ParseInt64(std::string_view text);

// A timestamp as the server writes it with DateStyle ISO: "2024-03-01 12:00:00.123+03",
// fraction and offset optional ("+05:30", "-03:00:15" for historic offsets). The offset is
// kept; without one (timestamp without time zone, or a date) the time is taken as UTC.
// "infinity" and BC dates fail.
errors::Result<models::Time> ParseTimestamp(std::string_view text);

}  // namespace tester::storage::pg
