#include "internal/lib/config/environment.h"

#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

extern char** environ;

namespace tester::config {
namespace {

// What the environment cannot hold; setenv would refuse the name or cut the value short.
bool refused(const EnvPair& pair) {
  return pair.name.empty() ||
         pair.name.find_first_of(std::string_view("=\0", 2)) != std::string::npos ||
         pair.value.find('\0') != std::string::npos;
}

// The arrays and strings handed to `environ`. Never freed: anything that read the
// environment, or that runs while the process exits, may still hold pointers into them.
struct Storage {
  std::deque<std::string> strings;
  std::deque<std::vector<char*>> arrays;
};

Storage& storage() {
  static Storage* const kept = new Storage;
  return *kept;
}

}  // namespace

errors::Err SetEnvironment(const std::vector<EnvPair>& pairs) {
  for (const EnvPair& pair : pairs) {
    if (refused(pair)) {
      return errors::New("config file parsing error: set environment: setenv: " +
                         errors::SystemDescription(EINVAL));
    }
  }
  if (pairs.empty()) return nullptr;

  std::vector<char*> entries;
  std::unordered_map<std::string_view, size_t> byName;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // The first of several entries of one name is the one getenv and setenv use.
    byName.try_emplace(entry.substr(0, entry.find('=')), entries.size());
    entries.push_back(*e);
  }
  Storage& kept = storage();
  for (const EnvPair& pair : pairs) {
    std::string& entry = kept.strings.emplace_back(pair.name + "=" + pair.value);
    auto [it, added] = byName.try_emplace(std::string_view(entry).substr(0, pair.name.size()),
                                          entries.size());
    if (added) {
      entries.push_back(entry.data());
    } else {
      entries[it->second] = entry.data();
    }
  }
  entries.push_back(nullptr);
  environ = kept.arrays.emplace_back(std::move(entries)).data();
  return nullptr;
}

}  // namespace tester::config
