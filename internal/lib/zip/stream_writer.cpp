#include "internal/lib/zip/stream_writer.h"

#include <array>

namespace tester::zip {
namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kUtf8Names = 1 << 11;
constexpr std::uint16_t kVersion = 45;  // ZIP64

void Put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The table of the reflected polynomial 0xEDB88320, eight bytes at a time.
const std::array<std::array<std::uint32_t, 256>, 8>& Tables() {
  static const auto tables = [] {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
      t[0][i] = c;
    }
    for (std::uint32_t i = 0; i < 256; ++i) {
      for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
  }();
  return tables;
}

}  // namespace

std::uint32_t Crc32(std::string_view bytes, std::uint32_t crc) {
  const auto& t = Tables();
  crc = ~crc;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (n >= 8) {
    const std::uint32_t lo = crc ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                    std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return ~crc;
}

StreamWriter::StreamWriter(std::function<errors::Err(std::string_view)> out)
    : out_(std::move(out)) {}

errors::Err StreamWriter::emit(std::string_view bytes) {
  if (failed_) return failed_;
  if (errors::Err err = out_(bytes)) {
    failed_ = err;
    return err;
  }
  offset_ += bytes.size();
  return nullptr;
}

errors::Err StreamWriter::endEntry() {
  if (open_ && remaining_ != 0) {
    failed_ = errors::New("zip: entry " + entries_.back().name + " is " +
                          std::to_string(remaining_) + " bytes short");
    return failed_;
  }
  open_ = false;
  return failed_;
}

errors::Err StreamWriter::Begin(const std::string& name, std::uint64_t size, std::uint32_t crc) {
  if (errors::Err err = endEntry()) return err;
  const bool zip64 = size >= kMax32;
  std::string header;
  Put(header, 0x04034b50, 4);
  Put(header, zip64 ? kVersion : 20, 2);
  Put(header, kUtf8Names, 2);
  Put(header, 0, 2);       // stored
  Put(header, 0, 2);       // time
  Put(header, 0x21, 2);    // date: 1980-01-01
  Put(header, crc, 4);
  Put(header, zip64 ? kMax32 : size, 4);
  Put(header, zip64 ? kMax32 : size, 4);
  Put(header, name.size(), 2);
  Put(header, zip64 ? 20 : 0, 2);
  header += name;
  if (zip64) {
    Put(header, 0x0001, 2);
    Put(header, 16, 2);
    Put(header, size, 8);
    Put(header, size, 8);
  }
  entries_.push_back({name, size, crc, offset_});
  if (errors::Err err = emit(header)) return err;
  open_ = true;
  remaining_ = size;
  return nullptr;
}

errors::Err StreamWriter::Data(std::string_view bytes) {
  if (!open_) return errors::New("zip: data outside an entry");
  if (bytes.size() > remaining_) {
    failed_ = errors::New("zip: entry " + entries_.back().name + " is longer than announced");
    return failed_;
  }
  remaining_ -= bytes.size();
  return emit(bytes);
}

errors::Err StreamWriter::Finish() {
  if (errors::Err err = endEntry()) return err;
  const std::uint64_t start = offset_;
  std::string central;
  for (const Central& e : entries_) {
    const bool bigSize = e.size >= kMax32;
    const bool bigOffset = e.offset >= kMax32;
    std::string extra;
    if (bigSize || bigOffset) {
      std::string fields;
      if (bigSize) {
        Put(fields, e.size, 8);
        Put(fields, e.size, 8);
      }
      if (bigOffset) Put(fields, e.offset, 8);
      Put(extra, 0x0001, 2);
      Put(extra, fields.size(), 2);
      extra += fields;
    }
    Put(central, 0x02014b50, 4);
    Put(central, (3 << 8) | kVersion, 2);  // made on Unix
    Put(central, bigSize || bigOffset ? kVersion : 20, 2);
    Put(central, kUtf8Names, 2);
    Put(central, 0, 2);
    Put(central, 0, 2);
    Put(central, 0x21, 2);
    Put(central, e.crc, 4);
    Put(central, bigSize ? kMax32 : e.size, 4);
    Put(central, bigSize ? kMax32 : e.size, 4);
    Put(central, e.name.size(), 2);
    Put(central, extra.size(), 2);
    Put(central, 0, 2);  // comment
    Put(central, 0, 2);  // disk
    Put(central, 0, 2);  // internal attributes
    Put(central, std::uint64_t{0100644} << 16, 4);
    Put(central, bigOffset ? kMax32 : e.offset, 4);
    central += e.name;
    central += extra;
    if (central.size() >= (1 << 20)) {
      if (errors::Err err = emit(central)) return err;
      central.clear();
    }
  }
  if (errors::Err err = emit(central)) return err;
  const std::uint64_t size = offset_ - start;
  const std::uint64_t count = entries_.size();
  std::string end;
  const bool zip64 = count >= 0xFFFF || size >= kMax32 || start >= kMax32;
  if (zip64) {
    const std::uint64_t record = offset_;
    Put(end, 0x06064b50, 4);
    Put(end, 44, 8);
    Put(end, kVersion, 2);
    Put(end, kVersion, 2);
    Put(end, 0, 4);
    Put(end, 0, 4);
    Put(end, count, 8);
    Put(end, count, 8);
    Put(end, size, 8);
    Put(end, start, 8);
    Put(end, 0x07064b50, 4);
    Put(end, 0, 4);
    Put(end, record, 8);
    Put(end, 1, 4);
  }
  Put(end, 0x06054b50, 4);
  Put(end, 0, 2);
  Put(end, 0, 2);
  Put(end, zip64 ? 0xFFFF : count, 2);
  Put(end, zip64 ? 0xFFFF : count, 2);
  Put(end, zip64 ? kMax32 : size, 4);
  Put(end, zip64 ? kMax32 : start, 4);
  Put(end, 0, 2);
  return emit(end);
}

}  // namespace tester::zip
