// The zip reader and the package readers on an archive of the input's bytes: an archive from
// outside must never crash, hang or read past its bounds, whatever it holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "internal/lib/package/archive_files.h"
#include "internal/lib/package/package.h"
#include "internal/lib/zip/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("package", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  tester::zip::Limits limits;
  limits.maxFiles = 1000;
  limits.maxUnpackedBytes = 64 << 20;
  auto archive = tester::zip::Archive::Open(fd, limits, tester::package::kRootFiles);
  if (!archive.err) {
    auto files = tester::package::HashFiles(*archive.value);
    if (!files.err) {
      for (const auto& entry : archive.value->Files()) (void)archive.value->PackedDigest(entry);
      for (auto format : {tester::models::PackageFormat::Unspecified,
                          tester::models::PackageFormat::Kattis,
                          tester::models::PackageFormat::Polygon}) {
        (void)tester::package::Read(files.value, format,
                                    tester::package::ArchiveReader(*archive.value, 1 << 20));
      }
    }
  }
  ::close(fd);
  return 0;
}
