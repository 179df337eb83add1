// bench-sync-warm: the median time of a warm problemctl sync made in-process (what a judge's
// agent that links problemctl's library pays; the command adds its own start, about 10 ms).
//
//   bench-sync-warm --address HOST:PORT --token T --problem ID --dir DIR [--count 21]
//
// The first sync lays the revision out; the next COUNT are timed; prints the median and the
// largest in milliseconds.
#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/problemctl/problemctl.h"

int main(int argc, char** argv) {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  std::string address, token, problem, dir;
  int count = 21;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--address") address = value;
    if (flag == "--token") token = value;
    if (flag == "--problem") problem = value;
    if (flag == "--dir") dir = value;
    if (flag == "--count") count = std::max(1, std::atoi(value.c_str()));
  }
  if (address.empty() || problem.empty() || dir.empty()) {
    std::cerr << "usage: bench-sync-warm --address HOST:PORT --token T --problem ID --dir DIR\n";
    return 2;
  }
  const std::vector<std::string> args = {"--address", address, "--token", token, "sync", problem, dir};
  std::ostringstream out, err;
  if (tester::problemctl::Run(args, {}, out, err) != 0) {
    std::cerr << err.str();
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (tester::problemctl::Run(args, {}, out, err) != 0) {
      std::cerr << err.str();
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::cout << "median_ms " << ms[ms.size() / 2] << " max_ms " << ms.back() << "\n";
  return 0;
}
