// rego-conformance: runs YAML conformance cases against the Rego engine.
//
//   rego-conformance [--v0] [--known-failures FILE] [--verbose] FOLDER...
//
// Prints a line per failing case, a table of passed/failed/skipped per folder, and last
// "N passed, N failed, N skipped". Cases that need a built-in the engine lacks fail; cases
// with an `env` or without an expectation are skipped. With --known-failures, exits non-zero when a
// case fails that the file does not list, or a listed case passes; without it, when any
// case fails. The file has one case per line, "case id -- reason"; '#' starts a comment.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/lib/rego/rego.h"

namespace fs = std::filesystem;
using namespace tester::rego;

namespace {

// A member of a case, or nullptr.
const Value* Field(const Value& c, const char* name) {
  return c.IsObject() ? c.Find(name) : nullptr;
}

// A member as text: a string as it stands, another scalar as written.
std::string Text(const Value* v) {
  if (v == nullptr) return "";
  return v->IsString() ? v->AsString() : v->ToJson();
}

bool IsTrue(const Value* v) { return v != nullptr && v->IsBool() && v->AsBool(); }

// Results compare as JSON: sets become sorted arrays, non-string keys become strings.
Value AsJson(const Value& v) {
  auto r = ParseJson(v.ToJson());
  return r.value;
}

Value SortArrays(const Value& v) {
  if (!v.IsArray()) return v;
  ValueList items = v.Items();
  std::sort(items.begin(), items.end());
  return Value::Array(std::move(items));
}

enum class Outcome { Pass, Fail, Skip };

struct CaseResult {
  Outcome outcome;
  std::string reason;
};

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

CaseResult CheckEvaluation(const Value& c, const tester::errors::Result<ResultSet>& rs);

CaseResult RunCase(const Value& c, bool v0) {
  // `experimental_keywords` cases use future keywords (`and`, `or`, `not { ... }`) that their
  // modules import; the engine reads them like any other.
  if (Field(c, "env")) return {Outcome::Skip, "environment"};
  std::vector<std::pair<std::string, std::string>> modules;
  if (const Value* ms = Field(c, "modules"); ms && ms->IsArray()) {
    int i = 0;
    for (const Value& m : ms->Items())
      modules.emplace_back("test-" + std::to_string(i++) + ".rego", Text(&m));
  }
  PrepareOptions po;
  po.v0 = v0;
  po.builtins.network = true;  // http.send: the cases that call it reach loopback only
  if (const Value* data = Field(c, "data")) po.data = *data;
  if (po.data.defined() && !po.data.IsObject()) po.data = Value();
  Value input;
  if (const Value* in = Field(c, "input")) input = *in;
  if (const Value* term = Field(c, "input_term")) {
    auto q = Prepare({}, "__input__ = " + Text(term));
    if (q.err) {
      if (Contains(q.err.Text(), "undefined function")) return {Outcome::Fail, q.err.Text()};
      return {Outcome::Fail, "input_term: " + q.err.Text()};
    }
    auto rs = q.value.Eval(tester::Context(), Value());
    if (rs.err || rs.value.empty()) return {Outcome::Fail, "input_term did not evaluate"};
    input = *rs.value[0].Get("__input__");
  }
  auto prepared = Prepare(modules, Text(Field(c, "query")), po);
  if (prepared.err) {
    std::string text = prepared.err.Text();
    // A built-in the engine lacks fails the case like anything else; the known failures say
    // which built-ins are left out on purpose.
    if (Contains(text, "undefined function")) return {Outcome::Fail, text};
    return {Outcome::Fail, "prepare: " + text};
  }
  EvalOptions eo;
  eo.strictBuiltinErrors = IsTrue(Field(c, "strict_error"));
  // Both evaluations below see the same clock.
  eo.nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto ctx =
      tester::Context().WithDeadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  // Evaluated twice: the second evaluation may reuse values the first one kept, and must
  // answer as it did.
  CaseResult first = CheckEvaluation(c, prepared.value.Eval(ctx, input, eo));
  if (first.outcome != Outcome::Pass) return first;
  CaseResult second = CheckEvaluation(c, prepared.value.Eval(ctx, input, eo));
  if (second.outcome == Outcome::Fail) second.reason = "second evaluation: " + second.reason;
  return second;
}

// Checks an evaluation's answer against the case's expectation.
CaseResult CheckEvaluation(const Value& c, const tester::errors::Result<ResultSet>& rs) {
  const Value* wantCode = Field(c, "want_error_code");
  const Value* wantError = Field(c, "want_error");
  if (wantCode || wantError) {
    if (!rs.err)
      return {Outcome::Fail,
              "expected an error, got " + std::to_string(rs.value.size()) + " results"};
    std::string text = rs.err.Text();
    if (wantCode) {
      std::string code = Text(wantCode);
      const auto* re = tester::errors::Find<RegoError>(rs.err);
      if (!re || re->code() != code)
        return {Outcome::Fail, "error code: want " + code + ", got: " + text};
    }
    if (wantError) {
      std::string want = Text(wantError);
      if (!Contains(text, want))
        return {Outcome::Fail, "error text: want \"" + want + "\", got: " + text};
    }
    return {Outcome::Pass, ""};
  }
  if (rs.err) return {Outcome::Fail, "eval: " + rs.err.Text()};
  const Value* wantResult = Field(c, "want_result");
  if (wantResult == nullptr) return {Outcome::Skip, "no expectation"};
  bool sortBindings = IsTrue(Field(c, "sort_bindings"));
  std::vector<Value> want, got;
  for (const Value& row : wantResult->IsArray() ? wantResult->Items() : ValueList{}) {
    MemberList m;
    for (const auto& [k, v] : row.IsObject() ? row.Members() : MemberList{}) {
      m.emplace_back(k, sortBindings ? SortArrays(v) : v);
    }
    want.push_back(Value::Object(std::move(m)));
  }
  for (const Bindings& b : rs.value) {
    MemberList m;
    for (const auto& [name, v] : b.vars) {
      Value j = AsJson(v);
      m.emplace_back(Value::String(name), sortBindings ? SortArrays(j) : j);
    }
    got.push_back(Value::Object(std::move(m)));
  }
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  got.erase(std::unique(got.begin(), got.end()), got.end());
  if (want != got) {
    std::string w, g;
    for (auto& x : want) w += x.ToJson() + " ";
    for (auto& x : got) g += x.ToJson() + " ";
    if (w.size() > 400) w = w.substr(0, 400) + "...";
    if (g.size() > 400) g = g.substr(0, 400) + "...";
    return {Outcome::Fail, "want " + w + "got " + g};
  }
  return {Outcome::Pass, ""};
}

struct Tally {
  int passed = 0, failed = 0, skipped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool v0 = false, verbose = false;
  std::string knownPath;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--v0") {
      v0 = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--known-failures" && i + 1 < argc) {
      knownPath = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "usage: rego-conformance [--v0] [--known-failures FILE] [--verbose] FOLDER...\n";
      return 2;
    } else {
      roots.push_back(a);
    }
  }
  if (roots.empty()) {
    std::cerr << "usage: rego-conformance [--v0] [--known-failures FILE] [--verbose] FOLDER...\n";
    return 2;
  }
  std::set<std::string> known;
  if (!knownPath.empty()) {
    std::ifstream in(knownPath);
    if (!in) {
      std::cerr << "rego-conformance: cannot read " << knownPath << "\n";
      return 2;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // "case id -- reason".
      std::size_t cut = line.find(" -- ");
      std::string id = line.substr(0, cut);
      while (!id.empty() && id.back() == ' ') id.pop_back();
      known.insert(id);
    }
  }
  std::map<std::string, Tally> folders;
  Tally total;
  std::vector<std::string> unexpected, fixed;
  for (const std::string& root : roots) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_regular_file() &&
          (it->path().extension() == ".yaml" || it->path().extension() == ".yml")) {
        files.push_back(it->path());
      }
    }
    if (ec) {
      std::cerr << "rego-conformance: " << root << ": " << ec.message() << "\n";
      return 2;
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      fs::path rel = fs::relative(file, root);
      std::string folder = rel.begin() == rel.end() ? root : rel.begin()->string();
      if (folder == rel.string()) folder = fs::path(root).filename().string();
      // Read as the engine reads YAML, keys as strings since the cases' documents are JSON.
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto doc = ParseYaml(text.str(), YamlKeys::kStrings);
      if (!in || doc.err) {
        std::cout << "FAIL " << rel.string()
                  << ": cannot load: " << (doc.err ? doc.err.Text() : "read error") << "\n";
        ++folders[folder].failed;
        ++total.failed;
        continue;
      }
      const Value* cases = Field(doc.value, "cases");
      for (const Value& c : cases && cases->IsArray() ? cases->Items() : ValueList{}) {
        std::string note = Field(c, "note") ? Text(Field(c, "note")) : rel.string();
        CaseResult r;
        try {
          r = RunCase(c, v0);
        } catch (const std::exception& e) {
          r = {Outcome::Fail, std::string("exception: ") + e.what()};
        }
        Tally& t = folders[folder];
        switch (r.outcome) {
          case Outcome::Pass:
            ++t.passed;
            ++total.passed;
            if (known.count(note)) fixed.push_back(note);
            break;
          case Outcome::Fail:
            ++t.failed;
            ++total.failed;
            std::cout << "FAIL " << note << " -- " << r.reason << "\n";
            if (!known.count(note)) unexpected.push_back(note);
            break;
          case Outcome::Skip:
            ++t.skipped;
            ++total.skipped;
            if (verbose) std::cout << "SKIP " << note << " -- " << r.reason << "\n";
            break;
        }
      }
    }
  }
  std::cout << "\n";
  std::printf("%-40s %7s %7s %7s\n", "folder", "passed", "failed", "skipped");
  for (const auto& [name, t] : folders)
    std::printf("%-40s %7d %7d %7d\n", name.c_str(), t.passed, t.failed, t.skipped);
  std::cout << "\n";
  for (const std::string& n : unexpected) {
    if (!knownPath.empty()) std::cout << "UNEXPECTED FAILURE " << n << "\n";
  }
  for (const std::string& n : fixed)
    std::cout << "NOW PASSING (remove from known failures) " << n << "\n";
  std::cout << total.passed << " passed, " << total.failed << " failed, " << total.skipped
            << " skipped\n";
  if (knownPath.empty()) return total.failed == 0 ? 0 : 1;
  return unexpected.empty() && fixed.empty() ? 0 : 1;
}
