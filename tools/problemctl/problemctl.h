// problemctl as a function: parses the command line, checks the local files, makes the calls
// to problem.v1.ProblemService that the command needs and prints the outcome.
//
// Exit statuses: 0 on success (and for --help), 1 when the call fails or a file cannot be
// read or written, 2 on bad usage. Results go to out (for "tests -o -" the test data alone);
// errors and usage errors go to err as "problemctl: ..." lines, and so does the progress of
// an upload or a download. The token is sent as call metadata "token" and never printed.
//
// Thread-safe: each run has its own channel; nothing is shared between runs.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/problemctl/args.h"

namespace tester::problemctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// args: the arguments after the program name. errIsTerminal: draw the transfer progress as a
// bar redrawn in place instead of plain lines.
int Run(const std::vector<std::string>& args, const Env& env, std::ostream& out, std::ostream& err,
        bool errIsTerminal = false);

}  // namespace tester::problemctl
