// Zip archives made byte by byte, stored (not deflated), for tests that need archives no
// well-behaved writer makes: duplicate names, absolute paths, symbolic links, encrypted
// flags, sizes that lie.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tester::testing {

struct RawEntry {
  RawEntry(std::string n, std::string d, std::uint32_t mode = 0100644)
      : name(std::move(n)), data(std::move(d)), unixMode(mode) {}
  std::string name;
  std::string data;
  std::uint32_t unixMode = 0100644;  // S_IFREG | 0644; S_IFLNK | 0777 for a link
  bool encrypted = false;
  std::optional<std::uint32_t> declaredSize;  // the unpacked size the headers claim
};

std::string RawZip(const std::vector<RawEntry>& entries);

// Writes bytes to path; false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);

}  // namespace tester::testing
