// The zip archive of an import as it arrives: an unnamed temporary file (O_TMPFILE; where
// the file system lacks it, a named one removed at once), so that nothing of it is left
// behind whatever ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/lib/errors/errors.h"
#include "internal/lib/fd/unique_fd.h"

namespace tester::transport {

class PackageSpool {
 public:
  // dir: where (empty: $TMPDIR, else /tmp). maxBytes: the most it takes.
  PackageSpool(std::string dir, std::int64_t maxBytes);

  errors::Err Open();
  // A transport validation error once more than maxBytes came.
  errors::Err Append(std::string_view bytes);
  int Fd() const { return fd_.get(); }
  std::int64_t Size() const { return size_; }

 private:
  std::string dir_;
  std::int64_t maxBytes_;
  fd::unique_fd fd_;
  std::int64_t size_ = 0;
};

}  // namespace tester::transport
