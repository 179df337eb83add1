// rego-eval: evaluates a query against policy files, for deployers to try a policy.
//
//   rego-eval -d FILE.rego ... [-i input.json] [--data data.json] [--v0]
//             [--allow-builtin NAME]... [--deny-builtin NAME]... [--allow-net] QUERY
//
// --allow-builtin and --deny-builtin select the built-ins the policy may call (a name such as
// "net.lookup_ip_addr", or a namespace such as "net.*"), as an embedder's
// PrepareOptions::builtins would. --allow-net lets the policy call the built-ins that reach
// other hosts (http.send), which are left out otherwise. Prints the result set as JSON (one object of bindings per
// solution) and exits 0, or prints the error and exits 1 (2 for bad usage).
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/lib/rego/rego.h"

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
  std::cerr << "usage: rego-eval -d FILE.rego ... [-i input.json] [--data data.json] [--v0]\n"
               "                 [--allow-builtin NAME]... [--deny-builtin NAME]... [--allow-net]"
               " QUERY\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tester::rego;
  std::vector<std::pair<std::string, std::string>> modules;
  std::string inputPath, dataPath, query;
  PrepareOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string* dst) {
      if (i + 1 >= argc) return false;
      *dst = argv[++i];
      return true;
    };
    if (a == "-d" || a == "--policy") {
      std::string path, text;
      if (!next(&path)) return Usage();
      if (!ReadFile(path, &text)) {
        std::cerr << "rego-eval: cannot read " << path << "\n";
        return 1;
      }
      modules.emplace_back(path, std::move(text));
    } else if (a == "-i" || a == "--input") {
      if (!next(&inputPath)) return Usage();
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
  if (query.empty()) return Usage();
  Value input;
  for (const auto& [path, dst] :
       {std::pair<std::string, Value*>{inputPath, &input}, {dataPath, &opts.data}}) {
    if (path.empty()) continue;
    std::string text;
    if (!ReadFile(path, &text)) {
      std::cerr << "rego-eval: cannot read " << path << "\n";
      return 1;
    }
    auto v = ParseJson(text);
    if (v.err) {
      std::cerr << path << ": " << v.err.Text() << "\n";
      return 1;
    }
    *dst = v.value;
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
  ValueList rows;
  for (const Bindings& b : rs.value) {
    MemberList m;
    for (const auto& [name, v] : b.vars) m.emplace_back(Value::String(name), v);
    rows.push_back(Value::Object(std::move(m)));
  }
  std::cout << Value::Array(std::move(rows)).ToJson() << "\n";
  return 0;
}
