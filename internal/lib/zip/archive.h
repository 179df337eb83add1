// A zip archive read from a file descriptor, with the checks an archive from outside needs
// before anything of it is used: every entry a regular file or a folder at a safe relative
// path, none encrypted, no two at one path, and bounds on the files, the unpacked bytes and
// the ratio of an entry's unpacked to packed size. An entry is never read past the size its
// header gives, so a lying header cannot make a reader write more than the bounds allow.
//
// One top folder that holds every entry (an archive of "hello/" and nothing beside it) is
// looked through: paths are given relative to it, unless the archive also has `keepAt` at
// its root.
//
// Errors are plain errors whose text is "path: what is wrong" (the archive's own problems
// name no path). Not thread-safe: one reader at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/errors/errors.h"

struct zip;

namespace tester::zip {

struct Limits {
  std::int64_t maxFiles = 250'000;
  std::int64_t maxUnpackedBytes = std::int64_t{8} << 30;
  // Unpacked bytes per packed byte of an entry over 1 MiB. Deflate never exceeds about
  // 1,032: the bound refuses headers that lie and methods that pack further (bzip2, xz).
  std::int64_t maxRatio = 2'000;
};

struct Entry {
  std::uint64_t index = 0;
  std::string path;  // relative to the top folder looked through, if any
  std::int64_t size = 0;
  std::int64_t packedSize = 0;
  std::int32_t method = 0;  // how it is packed: 0 stored, 8 deflate, ...
};

class Archive {
 public:
  // Reads the archive's directory from fd (which it does not take; the archive reads it
  // through a duplicate) and checks every entry. rootMarkers: file names that, found at the
  // archive's root, keep a single top folder from being looked through.
  static errors::Result<std::unique_ptr<Archive>> Open(
      int fd, const Limits& limits, const std::vector<std::string>& rootMarkers = {});
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // The regular files, in path order (folders are left out).
  const std::vector<Entry>& Files() const { return files_; }
  // The top folder looked through, with its '/', or "".
  const std::string& Top() const { return top_; }
  std::int64_t UnpackedBytes() const { return unpacked_; }

  // Streams the entry's bytes to sink in pieces of at most 1 MiB; stops at sink's first
  // error and gives it.
  errors::Err Read(const Entry& entry,
                   const std::function<errors::Err(std::string_view)>& sink) const;
  // Lowercase hex SHA-256 of the entry as it is packed (its method, size and packed bytes,
  // read without unpacking): equal digests, equal contents, as unpacking is a function of
  // those.
  errors::Result<std::string> PackedDigest(const Entry& entry) const;
  // The whole entry, when it has at most maxBytes.
  errors::Result<std::string> ReadAll(const Entry& entry, std::int64_t maxBytes) const;

 private:
  Archive() = default;

  ::zip* zip_ = nullptr;
  std::vector<Entry> files_;
  std::string top_;
  std::int64_t unpacked_ = 0;
};

// What is wrong with path as the path of an entry (absolute, an empty, "." or ".."
// component, a control character); "" when nothing is. A folder's path ends with '/'.
std::string PathProblem(std::string_view path);

}  // namespace tester::zip
