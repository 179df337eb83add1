// Test groups of a problem: how a group is tested, and how many tests it has.
#pragma once

#include <cstddef>
#include <cstdint>

#include "internal/lib/errors/errors.h"

namespace tester::models {

// "bad testing strategy": the source of every failed strategy check.
extern const errors::Err ErrBadTestingStrategy;

class TestingStrategy {
 public:
  constexpr TestingStrategy() = default;
  constexpr explicit TestingStrategy(std::int32_t value) : value_(value) {}

  constexpr std::int32_t value() const { return value_; }

  // No error for 1 and 2; otherwise the service-layer validation error
  // "bad testing strategy".
  errors::Err Valid(std::source_location where = std::source_location::current()) const;

  friend constexpr bool operator==(TestingStrategy, TestingStrategy) = default;

 private:
  std::int32_t value_ = 0;
};

inline constexpr TestingStrategy EachTestTS{1};
inline constexpr TestingStrategy CompleteGroupTS{2};

struct TestGroupData {
  TestingStrategy Ts;
  std::int32_t TestAmount = 0;
};

// The most test groups, and tests over all its groups, that one problem may have: a creation
// past either is refused before anything is stored, so that no call can ask for unbounded
// work (or use up the ids of the tests).
inline constexpr std::size_t kMaxTestGroups = 1'000;
inline constexpr std::int64_t kMaxTests = 100'000;

// Verdicts of testing; part of the vocabulary, unused by the service itself.
enum class Result : std::int32_t {
  NotTested = 0,
  Accepted = 1,
  CompilationError = 2,
  MemoryLimitExceeded = 3,
  TimeLimitExceeded = 4,
  SystemFailDuringTesting = 5,
  Testing = 6,
};

}  // namespace tester::models
