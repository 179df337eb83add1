// A zip archive written as a stream, front to back, with no seeking: what an export sends as
// it makes it. Entries are stored as they are (no compression: test data rarely compress,
// and a reader gets them at the speed of the wire), each announced with its size and CRC-32,
// so that every local header is complete and no data descriptor is needed; ZIP64 records
// wherever a size, an offset or the number of entries needs them.
//
// Not thread-safe: one writer, one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/errors/errors.h"

namespace tester::zip {

// The CRC-32 of zip (and gzip, PNG), of bytes following crc (0 for the first bytes).
std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc = 0);

class StreamWriter {
 public:
  // out takes the archive's bytes in order; its first error stops the writer.
  explicit StreamWriter(std::function<errors::Err(std::string_view)> out);

  // Begins entry name (UTF-8, '/'-separated) of size bytes whose CRC-32 is crc; Data must
  // then give exactly size bytes before the next Begin or Finish.
  errors::Err Begin(const std::string& name, std::uint64_t size, std::uint32_t crc);
  errors::Err Data(std::string_view bytes);
  // Writes the central directory; the archive is complete.
  errors::Err Finish();

  std::uint64_t Written() const { return offset_; }

 private:
  struct Central {
    std::string name;
    std::uint64_t size;
    std::uint32_t crc;
    std::uint64_t offset;
  };

  errors::Err emit(std::string_view bytes);
  errors::Err endEntry();

  std::function<errors::Err(std::string_view)> out_;
  std::vector<Central> entries_;
  std::uint64_t offset_ = 0;
  std::uint64_t remaining_ = 0;  // bytes the current entry still needs
  bool open_ = false;
  errors::Err failed_;
};

}  // namespace tester::zip
