// Runs a program as a child process with an argument vector (no shell), feeds it a text on
// standard input and collects its standard output and error, within a time limit.
//
// Thread-safe: any number of children may run at once from different threads. Every pipe
// is close-on-exec and the child closes every descriptor above 2, so that concurrent
// children never hold each other's pipes open.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tester::pandocserver {

struct ChildResult {
  enum class Outcome {
    kExited,     // `status` is the exit status
    kSignalled,  // `status` is the signal number
    kTimedOut,   // killed at the time limit
    kCannotRun,  // not started; `error` says why
  };
  Outcome outcome = Outcome::kCannotRun;
  int status = 0;
  std::string out;
  std::string err;  // standard error, at most kMaxErrBytes of it
  std::string error;
};

inline constexpr std::size_t kMaxErrBytes = 64 * 1024;

// Runs argv (argv[0] looked up in PATH), writing input to its standard input while reading
// its outputs. At the time limit the child's process group is killed.
ChildResult RunChild(const std::vector<std::string>& argv, std::string_view input,
                     std::chrono::steady_clock::duration timeLimit);

}  // namespace tester::pandocserver
