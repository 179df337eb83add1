// SHA-256 of a stream of bytes, in lowercase hex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tester::zip {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given so far, as 64 lowercase hex digits; ends the hashing.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string Sha256Hex(std::string_view bytes);

// Adds what the open file fd holds, from its start, to hash (read by offset: fd's own offset
// is left as it is); the bytes added, or -1 with errno when a read failed.
std::int64_t HashFile(int fd, Sha256& hash);

// True for 64 lowercase hex digits.
bool IsSha256Hex(std::string_view text);

}  // namespace tester::zip
