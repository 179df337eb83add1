// A package's files as a zip archive holds them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "internal/lib/errors/errors.h"
#include "internal/lib/package/package.h"
#include "internal/lib/zip/archive.h"
#include "internal/models/revision.h"

namespace tester::package {

// Opens the same archive again: a reader of its own for another thread.
using Reopen = std::function<errors::Result<std::unique_ptr<zip::Archive>>()>;

// The SHA-256 of an entry's bytes.
errors::Result<std::string> HashEntry(const zip::Archive& archive, const zip::Entry& entry);

// Every file of the archive with its SHA-256 and size, in path order (one pass over the
// bytes).
errors::Result<std::vector<models::FileRef>> HashFiles(const zip::Archive& archive);

// Reads a file of the archive by its path, when it has at most maxBytes. The archive
// outlives the reader.
ReadFile ArchiveReader(const zip::Archive& archive, std::int64_t maxBytes = 16 << 20);

}  // namespace tester::package
