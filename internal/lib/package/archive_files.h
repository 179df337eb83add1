// A package's files as a zip archive holds them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "internal/lib/package/package.h"
#include "internal/lib/zip/archive.h"
#include "internal/models/revision.h"

namespace tester::package {

// Opens the same archive again: a reader of its own for another thread.
using Reopen = std::function<errors::Result<std::unique_ptr<zip::Archive>>()>;

// The hash of a file stored before whose path and packed digest (zip::Archive::PackedDigest)
// are these, if one is known.
using KnownFile =
    std::function<std::optional<std::string>(const std::string& path, const std::string& packed)>;

struct HashedFiles {
  std::vector<models::FileRef> files;  // in path order
  std::vector<std::string> packed;     // their packed digests; "" for entries stored as they are
};

// Every file of the archive with its SHA-256 and size, in path order. With reopen, up to
// threads archives read files at once, each on a thread of its own. A packed entry that
// known knows is not unpacked: unpacking the same packed bytes gives the same contents.
errors::Result<HashedFiles> HashFiles(const zip::Archive& archive, const Reopen& reopen = nullptr,
                                      int threads = 1, const KnownFile& known = nullptr);

// Reads a file of the archive by its path, when it has at most maxBytes. The archive
// outlives the reader.
ReadFile ArchiveReader(const zip::Archive& archive, std::int64_t maxBytes = 16 << 20);

}  // namespace tester::package
