// Runs a program as a child process with an argument vector (no shell), feeds it a text on
// standard input and collects its standard output and error, within a time limit and a
// memory limit.
//
// The memory limit is an RLIMIT_DATA (the memory the child may commit, inherited by what it
// starts), set as soon as the child runs and before it gets its input, together with a look
// at its resident memory every 10 ms; not an RLIMIT_AS: pandoc's runtime reserves nearly all
// the address space such a limit allows for its heap, and what is left over (anywhere from
// nothing to an eighth) decides whether its threads can start, so ordinary conversions failed
// under some limits (544, 576, 976 MiB) and passed under others. Over RLIMIT_DATA an
// allocation fails and the child ends as it sees fit (pandoc aborts: "Unable to commit").
//
// Thread-safe: any number of children may run at once from different threads. Every pipe
// is close-on-exec and the child closes every descriptor above 2, so that concurrent
// children never hold each other's pipes open.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tester::pandocserver {

struct ChildResult {
  enum class Outcome {
    kExited,     // `status` is the exit status
    kSignalled,  // `status` is the signal number
    kTimedOut,   // killed at the time limit
    kOverMemory,  // killed when its resident memory passed the memory limit, or failed
                  // telling of a failed allocation ("Unable to commit", "out of memory", ...)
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
// its outputs. At the time limit, or once the child's resident memory passes
// memoryLimitBytes (0: no limit), the child's process group is killed.
ChildResult RunChild(const std::vector<std::string>& argv, std::string_view input,
                     std::chrono::steady_clock::duration timeLimit,
                     std::size_t memoryLimitBytes = 0);

}  // namespace tester::pandocserver
