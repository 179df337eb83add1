// rego-eval: evaluates a query against policy files, for deployers to try a policy.
//
//   rego-eval -d PATH ... [-i input.json | -I] [--data data.json] [--v0]
//             [--format json|pretty] [--fail | --fail-defined]
//             [--allow-builtin NAME]... [--deny-builtin NAME]... [--allow-net] QUERY
//
// -d names a policy file or a folder (repeatable): folders are read recursively, their .rego
// files as modules and their data.json / data.yaml files as data at the folder's path; a
// .json or .yaml file named directly is data at the root. -i reads the input from a file,
// -I from standard input.
//
// --allow-builtin and --deny-builtin select the built-ins the policy may call (a name such as
// "net.lookup_ip_addr", or a namespace such as "net.*"), as an embedder's
// PrepareOptions::builtins would. --allow-net lets the policy call the built-ins that reach
// other hosts (http.send), which are left out otherwise.
//
// Prints the result set, by default as JSON (one object of bindings per solution), with
// --format pretty for a reader ("undefined", "true", one value, or a table), and exits 0;
// prints the error and exits 1 (2 for bad usage). --fail exits 1 also when the result is
// undefined, --fail-defined when it is not: the exit status for scripts.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/lib/rego/rego.h"
#include "tools/lib/policy_files.h"
#include "tools/rego-eval/pretty.h"

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

int Usage() {
  std::cerr << "usage: rego-eval -d PATH ... [-i input.json | -I] [--data data.json] [--v0]\n"
               "                 [--format json|pretty] [--fail | --fail-defined]\n"
               "                 [--allow-builtin NAME]... [--deny-builtin NAME]... [--allow-net]"
               " QUERY\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tester::rego;
  std::vector<std::string> policyPaths;
  std::string inputPath, dataPath, query, format = "json";
  bool stdinInput = false, failUndefined = false, failDefined = false;
  PrepareOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    if (a == "-d" || a == "--policy") {
      std::string path;
      if (!next(&path)) return Usage();
      policyPaths.push_back(path);
    } else if (a == "-i" || a == "--input") {
      if (!next(&inputPath)) return Usage();
    } else if (a == "-I" || a == "--stdin-input") {
      stdinInput = true;
    } else if (a == "--data") {
      if (!next(&dataPath)) return Usage();
    } else if (a == "--v0") {
      opts.v0 = true;
    } else if (a == "--allow-builtin" || a == "--deny-builtin") {
      std::string name;
      if (!next(&name)) return Usage();
      (a == "--allow-builtin" ? opts.builtins.allow : opts.builtins.deny).push_back(name);
    } else if (a == "--allow-net") {
      opts.builtins.network = true;
    } else if (a == "--format" || a == "-f") {
      if (!next(&format) || (format != "json" && format != "pretty")) return Usage();
    } else if (a == "--fail") {
      failUndefined = true;
    } else if (a == "--fail-defined") {
      failDefined = true;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-' && a.size() > 1) {
      return Usage();
    } else if (query.empty()) {
      query = a;
    } else {
      return Usage();
    }
  }
  if (query.empty() || (stdinInput && !inputPath.empty()) || (failUndefined && failDefined))
    return Usage();
  std::vector<std::pair<std::string, std::string>> modules;
  if (!policyPaths.empty()) {
    auto files = tester::tools::LoadPolicyFiles(policyPaths);
    if (files.err) {
      std::cerr << "rego-eval: " << files.err.Text() << "\n";
      return 1;
    }
    modules = std::move(files.value.modules);
    opts.data = files.value.data;
  }
  Value input;
  std::string inputText;
  if (stdinInput) {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    inputText = ss.str();
  } else if (!inputPath.empty() && !ReadFile(inputPath, &inputText)) {
    std::cerr << "rego-eval: cannot read " << inputPath << "\n";
    return 1;
  }
  if (stdinInput || !inputPath.empty()) {
    auto v = ParseJson(inputText);
    if (v.err) {
      std::cerr << (stdinInput ? std::string("standard input") : inputPath) << ": " << v.err.Text()
                << "\n";
      return 1;
    }
    input = v.value;
  }
  if (!dataPath.empty()) {
    std::string text;
    if (!ReadFile(dataPath, &text)) {
      std::cerr << "rego-eval: cannot read " << dataPath << "\n";
      return 1;
    }
    auto v = ParseJson(text);
    if (v.err) {
      std::cerr << dataPath << ": " << v.err.Text() << "\n";
      return 1;
    }
    opts.data = opts.data.defined() ? tester::tools::MergeData(opts.data, v.value) : v.value;
  }
  auto prepared = Prepare(modules, query, opts);
  if (prepared.err) {
    std::cerr << prepared.err.Text() << "\n";
    return 1;
  }
  EvalOptions eo;
  eo.print = true;
  auto rs = prepared.value.Eval(tester::Context(), input, eo);
  if (rs.err) {
    std::cerr << rs.err.Text() << "\n";
    return 1;
  }
  if (format == "pretty") {
    std::cout << tester::tools::PrettyResult(rs.value);
  } else {
    ValueList rows;
    for (const Bindings& b : rs.value) {
      MemberList m;
      for (const auto& [name, v] : b.vars) m.emplace_back(Value::String(name), v);
      rows.push_back(Value::Object(std::move(m)));
    }
    std::cout << Value::Array(std::move(rows)).ToJson() << "\n";
  }
  if (failUndefined && rs.value.empty()) return 1;
  if (failDefined && !rs.value.empty()) return 1;
  return 0;
}
