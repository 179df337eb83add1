#include "internal/lib/package/archive_files.h"

#include <map>
#include <memory>

#include "internal/lib/zip/sha256.h"

namespace tester::package {

errors::Result<std::string> HashEntry(const zip::Archive& archive, const zip::Entry& entry) {
  zip::Sha256 hash;
  errors::Err err = archive.Read(entry, [&hash](std::string_view piece) {
    hash.Update(piece);
    return errors::Err();
  });
  if (err) return {"", err};
  return {hash.Hex(), nullptr};
}

errors::Result<std::vector<models::FileRef>> HashFiles(const zip::Archive& archive) {
  std::vector<models::FileRef> files;
  files.reserve(archive.Files().size());
  for (const zip::Entry& entry : archive.Files()) {
    auto sha = HashEntry(archive, entry);
    if (sha.err) return {{}, sha.err};
    files.push_back({entry.path, std::move(sha.value), entry.size});
  }
  return {std::move(files), nullptr};
}

ReadFile ArchiveReader(const zip::Archive& archive, std::int64_t maxBytes) {
  auto byPath = std::make_shared<std::map<std::string, const zip::Entry*>>();
  for (const zip::Entry& entry : archive.Files()) (*byPath)[entry.path] = &entry;
  return [&archive, byPath, maxBytes](const models::FileRef& file) -> errors::Result<std::string> {
    auto it = byPath->find(file.path);
    if (it == byPath->end()) return {"", errors::New(file.path + ": not in the package")};
    return archive.ReadAll(*it->second, maxBytes);
  };
}

}  // namespace tester::package
