// Where problemctl's "tests" writes a download: standard output, or a temporary file beside
// the target ("FILE.part-XXXXXXXX") that is renamed over the target only once every byte has
// been written and synced, so that no half file ever carries the target's name and an older
// file of that name stays until the new one is complete.
//
// Errors are texts meant to follow "problemctl: " (the path asked for and the system's
// message). Not thread-safe: one download, one thread. Owns its file descriptor and
// temporary file: a target destroyed without Commit removes the temporary file, and so does
// a SIGINT or SIGTERM while it is open (the signal then ends the process as before).
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "internal/lib/errors/errors.h"
#include "internal/lib/fd/unique_fd.h"

namespace tester::problemctl {

class DownloadTarget {
 public:
  // Checks path (an existing directory is refused) and creates the temporary file beside it,
  // with mode 0666 through the umask; path "-" is standard output (out), which needs nothing.
  static errors::Result<DownloadTarget> Open(const std::string& path, std::ostream& out);

  DownloadTarget() = default;
  DownloadTarget(DownloadTarget&& other) noexcept;
  DownloadTarget& operator=(DownloadTarget&&) = delete;
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;
  ~DownloadTarget();

  // Appends bytes.
  errors::Err Write(std::string_view bytes);
  // Every byte is written: flushes standard output, or syncs the temporary file and renames
  // it over the target.
  errors::Err Commit();

 private:
  DownloadTarget(std::string path, std::ostream& out) : path_(std::move(path)), out_(&out) {}

  std::string path_;
  std::string temporary_;  // empty for standard output, and once committed
  std::ostream* out_ = nullptr;
  fd::unique_fd fd_;
};

}  // namespace tester::problemctl
