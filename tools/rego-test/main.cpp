// rego-test: runs the tests of a policy, the rules named test_* in its files.
//
//   rego-test [--run REGEX] [--v0] [-v] PATH...
//
// PATHs are policy files and folders (read recursively: every .rego file, and data.json /
// data.yaml files as data at their folder's path; a policy file named directly brings the
// data files beside it). Each test is evaluated on its own, with
// no input; it passes when it is defined and not false. Prints one line per test,
// "data.pkg.test_name: PASS (0.1ms)", "FAIL" with the location of the expression where its
// body stopped, or "ERROR" with the error; rules named todo_* are listed as SKIPPED, not
// run; then the counts. --run keeps the tests whose
// full name ("data.pkg.test_name") the regular expression matches (a search, as grep).
// Exits 0 when every test passed, 1 on a failed or erring test, an unreadable or invalid
// policy, or no test at all, 2 on bad usage.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "internal/lib/rego/rego.h"
#include "tools/lib/policy_files.h"

namespace {

using namespace tester;

int Usage() {
  std::cerr << "usage: rego-test [--run REGEX] [--v0] [-v] PATH...\n";
  return 2;
}

bool IsTestName(const std::string& full) {
  return full.substr(full.rfind('.') + 1).starts_with("test_");
}

bool IsTodoName(const std::string& full) {
  return full.substr(full.rfind('.') + 1).starts_with("todo_");
}

std::string Millis(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fms", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  std::string run;
  bool v0 = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--run" || a == "-r") {
      if (i + 1 >= argc) return Usage();
      run = argv[++i];
    } else if (a == "--v0") {
      v0 = true;
    } else if (a == "-v" || a == "--verbose") {
      // Every test has its line already.
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) return Usage();
  // Go's regular expressions, as opa test reads --run; RE2 is their syntax.
  RE2 filter(run.empty() ? std::string(".*") : run, RE2::Quiet);
  if (!filter.ok()) {
    std::cerr << "rego-test: bad --run expression: " << filter.error() << "\n";
    return 2;
  }

  auto files = tools::LoadPolicyFiles(paths, true);
  if (files.err) {
    std::cerr << "rego-test: " << files.err.Text() << "\n";
    return 1;
  }
  std::vector<std::string> tests, todos;
  for (const auto& [path, text] : files.value.modules) {
    auto names = rego::RuleNames(path, text, v0);
    if (names.err) {
      std::cerr << names.err.Text() << "\n";
      return 1;
    }
    for (const std::string& n : names.value) {
      if (!RE2::PartialMatch(n, filter)) continue;
      if (IsTestName(n)) tests.push_back(n);
      if (IsTodoName(n)) todos.push_back(n);
    }
  }
  if (tests.empty() && todos.empty()) {
    std::cerr << "rego-test: no tests found\n";
    return 1;
  }

  rego::PrepareOptions po;
  po.v0 = v0;
  po.data = files.value.data;
  // Tests may call, or mock with `with`, the built-ins that reach other hosts (http.send).
  po.builtins.network = true;
  int passed = 0, failed = 0, erred = 0;
  for (const std::string& name : tests) {
    auto start = std::chrono::steady_clock::now();
    auto q = rego::Prepare(files.value.modules, name, po);
    std::string failedAt;
    rego::EvalOptions eo;
    eo.print = true;
    eo.failedAt = &failedAt;
    errors::Result<rego::ResultSet> rs{{}, q.err};
    if (!q.err) rs = q.value.Eval(Context(), rego::Value(), eo);
    std::string took = Millis(std::chrono::steady_clock::now() - start);
    if (rs.err) {
      ++erred;
      std::cout << name << ": ERROR (" << took << ")\n  " << rs.err.Text() << "\n";
    } else if (rs.value.empty()) {
      ++failed;
      std::cout << name << ": FAIL (" << took << ")\n";
      if (!failedAt.empty()) std::cout << "  " << failedAt << ": expression failed\n";
    } else {
      ++passed;
      std::cout << name << ": PASS (" << took << ")\n";
    }
  }
  for (const std::string& name : todos) std::cout << name << ": SKIPPED\n";
  const int skipped = static_cast<int>(todos.size());
  const int total = passed + failed + erred + skipped;
  std::cout << std::string(80, '-') << "\n";
  if (passed) std::cout << "PASS: " << passed << "/" << total << "\n";
  if (failed) std::cout << "FAIL: " << failed << "/" << total << "\n";
  if (erred) std::cout << "ERROR: " << erred << "/" << total << "\n";
  if (skipped) std::cout << "SKIPPED: " << skipped << "/" << total << "\n";
  return failed || erred ? 1 : 0;
}
