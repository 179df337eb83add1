#include "tests/support/raw_zip.h"

#include <fstream>

#include "internal/lib/zip/stream_writer.h"

namespace tester::testing {
namespace {

void Put(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string RawZip(const std::vector<RawEntry>& entries) {
  std::string out;
  std::string central;
  for (const RawEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = zip::Crc32(e.data);
    const auto packed = static_cast<std::uint32_t>(e.data.size());
    const std::uint32_t size = e.declaredSize.value_or(packed);
    const std::uint16_t flags = e.encrypted ? 1 : 0;
    Put(out, 0x04034b50, 4);
    Put(out, 20, 2);
    Put(out, flags, 2);
    Put(out, 0, 2);  // stored
    Put(out, 0, 4);  // time, date
    Put(out, crc, 4);
    Put(out, packed, 4);
    Put(out, size, 4);
    Put(out, e.name.size(), 2);
    Put(out, 0, 2);
    out += e.name;
    out += e.data;

    Put(central, 0x02014b50, 4);
    Put(central, (3 << 8) | 20, 2);  // made on Unix
    Put(central, 20, 2);
    Put(central, flags, 2);
    Put(central, 0, 2);
    Put(central, 0, 4);
    Put(central, crc, 4);
    Put(central, packed, 4);
    Put(central, size, 4);
    Put(central, e.name.size(), 2);
    Put(central, 0, 2);
    Put(central, 0, 2);
    Put(central, 0, 2);
    Put(central, 0, 2);
    Put(central, static_cast<std::uint64_t>(e.unixMode) << 16, 4);
    Put(central, offset, 4);
    central += e.name;
  }
  const auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  Put(out, 0x06054b50, 4);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, entries.size(), 2);
  Put(out, entries.size(), 2);
  Put(out, central.size(), 4);
  Put(out, centralOffset, 4);
  Put(out, 0, 2);
  return out;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace tester::testing
