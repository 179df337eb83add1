// bench-package: writes a Kattis package of generated tests, for the import benchmarks.
//
//   bench-package --out FILE.zip --tests N --size BYTES [--change K] [--store]
//
// N secret tests of BYTES/N bytes each (lines of pseudo-random numbers, as test data are),
// each with a short answer, one sample, a statement and problem.yaml. --change K makes the
// input of test K (from 1) differ from the package made without it in one byte, and nothing
// else. --store keeps the entries uncompressed. The tests are written to a folder beside
// FILE first and removed after.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "internal/lib/zip/writer.h"

namespace {

int Usage() {
  std::cerr << "usage: bench-package --out FILE.zip --tests N --size BYTES [--change K] [--store]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  long tests = 0;
  long long size = 0;
  long change = 0;
  bool store = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--out") {
      out = next();
    } else if (arg == "--tests") {
      tests = std::atol(next().c_str());
    } else if (arg == "--size") {
      size = std::atoll(next().c_str());
    } else if (arg == "--change") {
      change = std::atol(next().c_str());
    } else if (arg == "--store") {
      store = true;
    } else {
      return Usage();
    }
  }
  if (out.empty() || tests <= 0 || size <= 0) return Usage();
  namespace fs = std::filesystem;
  const fs::path dir = out + ".files";
  fs::create_directories(dir / "data/secret");
  fs::create_directories(dir / "data/sample");
  fs::create_directories(dir / "statement");
  auto write = [&](const fs::path& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
  };
  write(dir / "problem.yaml",
        "problem_format_version: 2025-09\nname: Bench\nlimits:\n  time_limit: 1\n");
  write(dir / "statement/problem.en.tex", "Print the sum of the numbers.\n");
  write(dir / "data/sample/1.in", "1 2\n");
  write(dir / "data/sample/1.ans", "3\n");
  const long long each = size / tests;
  std::uint64_t state = 88172645463325252ULL;
  std::string line;
  for (long t = 1; t <= tests; ++t) {
    char name[32];
    std::snprintf(name, sizeof name, "%04ld", t);
    std::ofstream in(dir / "data/secret" / (std::string(name) + ".in"), std::ios::binary);
    long long written = 0;
    while (written < each) {
      line.clear();
      for (int k = 0; k < 8; ++k) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        line += std::to_string(state % 1000000007ULL);
        line += k == 7 ? '\n' : ' ';
      }
      const auto n = static_cast<long long>(std::min<std::size_t>(line.size(), each - written));
      in.write(line.data(), n);
      written += n;
    }
    in.close();
    if (t == change) {
      std::fstream f(dir / "data/secret" / (std::string(name) + ".in"),
                     std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(0);
      f.put('9');
    }
    write(dir / "data/secret" / (std::string(name) + ".ans"), std::to_string(t) + "\n");
  }
  auto writer = tester::zip::Writer::Create(out);
  if (writer.err) {
    std::cerr << writer.err.Text() << "\n";
    return 1;
  }
  for (auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), dir).generic_string();
    if (auto err = writer.value->AddFile(rel, entry.path().string(), store)) {
      std::cerr << err.Text() << "\n";
      return 1;
    }
  }
  if (auto err = writer.value->Close()) {
    std::cerr << err.Text() << "\n";
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
