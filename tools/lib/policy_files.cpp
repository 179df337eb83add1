#include "tools/lib/policy_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/lib/rego/builtins.h"

namespace tester::tools {
namespace {

namespace fs = std::filesystem;
using rego::Value;

errors::Result<std::string> ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {"", errors::New("cannot read " + p.string())};
  std::ostringstream ss;
  ss << in.rdbuf();
  return {ss.str(), nullptr};
}

// A JSON document's object keys are strings; YAML's may be anything.
Value KeysAsStrings(const Value& v) {
  if (v.IsArray()) {
    rego::ValueList items;
    for (const Value& x : v.Items()) items.push_back(KeysAsStrings(x));
    return Value::Array(std::move(items));
  }
  if (!v.IsObject()) return v;
  rego::MemberList m;
  for (const auto& [k, x] : v.Members()) {
    Value key = k.IsString() ? k : Value::String(k.IsNumber() ? k.NumberText() : k.ToJson());
    m.emplace_back(key, KeysAsStrings(x));
  }
  return Value::Object(std::move(m));
}

errors::Result<Value> ReadData(const fs::path& p) {
  auto text = ReadText(p);
  if (text.err) return {Value(), text.err};
  if (p.extension() == ".json") {
    auto v = rego::ParseJson(text.value);
    if (v.err) return {Value(), errors::New(p.string() + ": " + v.err.Text())};
    return {v.value, nullptr};
  }
  const rego::Builtin* yaml = rego::FindBuiltin("yaml.unmarshal");
  rego::BuiltinContext ctx;
  Value arg = Value::String(text.value), out;
  errors::Err e =
      yaml ? yaml->fn(ctx, std::span<const Value>(&arg, 1), &out) : errors::New("no YAML reader");
  if (e) return {Value(), errors::New(p.string() + ": " + e.Text())};
  return {KeysAsStrings(out), nullptr};
}

// data with doc merged in at path; objects merge member by member, anything else is replaced.
Value MergeAt(const Value& data, const std::vector<std::string>& path, std::size_t i,
              const Value& doc) {
  if (i == path.size()) {
    if (!data.IsObject() || !doc.IsObject()) return doc;
    rego::MemberList m = data.Members();
    for (const auto& [k, v] : doc.Members()) {
      auto it = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == k; });
      if (it == m.end()) {
        m.emplace_back(k, v);
      } else {
        it->second = MergeAt(it->second, {}, 0, v);
      }
    }
    return Value::Object(std::move(m));
  }
  rego::MemberList m = data.IsObject() ? data.Members() : rego::MemberList{};
  Value key = Value::String(path[i]);
  auto it = std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == key; });
  if (it == m.end()) {
    m.emplace_back(key, MergeAt(Value::EmptyObject(), path, i + 1, doc));
  } else {
    it->second = MergeAt(it->second, path, i + 1, doc);
  }
  return Value::Object(std::move(m));
}

bool IsDataFile(const fs::path& p) {
  std::string name = p.filename().string();
  return name == "data.json" || name == "data.yaml" || name == "data.yml";
}

bool IsDataExtension(const fs::path& p) {
  return p.extension() == ".json" || p.extension() == ".yaml" || p.extension() == ".yml";
}

}  // namespace

Value MergeData(const Value& base, const Value& doc) { return MergeAt(base, {}, 0, doc); }

errors::Result<PolicyFiles> LoadPolicyFiles(const std::vector<std::string>& paths,
                                            bool dataBesideFiles) {
  PolicyFiles out;
  out.data = Value::EmptyObject();
  // (root, file) pairs: data files are placed by their folder below root.
  struct File {
    fs::path root, path;
    bool data;
  };
  std::vector<File> files;
  for (const std::string& arg : paths) {
    fs::path p(arg);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (auto it = fs::recursive_directory_iterator(p, ec); !ec && it != fs::end(it);
           it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        const fs::path& f = it->path();
        if (f.extension() == ".rego" || IsDataFile(f)) files.push_back({p, f, IsDataFile(f)});
      }
      if (ec) return {PolicyFiles{}, errors::New("cannot read " + arg + ": " + ec.message())};
    } else if (fs::exists(p, ec)) {
      files.push_back({p.parent_path(), p, IsDataExtension(p)});
      if (dataBesideFiles && p.extension() == ".rego") {
        fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
        for (const char* name : {"data.json", "data.yaml", "data.yml"}) {
          if (fs::is_regular_file(dir / name, ec)) files.push_back({dir, dir / name, true});
        }
      }
    } else {
      return {PolicyFiles{}, errors::New("cannot read " + arg + ": no such file or folder")};
    }
  }
  // Each file once, even when named directly and found in a folder too.
  for (File& f : files) f.path = f.path.lexically_normal();
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  files.erase(std::unique(files.begin(), files.end(),
                          [](const File& a, const File& b) {
                            std::error_code ec;
                            return a.path == b.path || fs::equivalent(a.path, b.path, ec);
                          }),
              files.end());
  for (const auto& [root, f, isData] : files) {
    if (!isData) {
      auto text = ReadText(f);
      if (text.err) return {PolicyFiles{}, text.err};
      out.modules.emplace_back(f.string(), std::move(text.value));
      continue;
    }
    auto doc = ReadData(f);
    if (doc.err) return {PolicyFiles{}, doc.err};
    std::vector<std::string> at;
    for (const fs::path& part : f.parent_path().lexically_relative(root)) {
      if (part != ".") at.push_back(part.string());
    }
    out.data = MergeAt(out.data, at, 0, doc.value);
  }
  return {std::move(out), nullptr};
}

}  // namespace tester::tools
