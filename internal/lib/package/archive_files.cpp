#include "internal/lib/package/archive_files.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <memory>

#include "internal/lib/zip/sha256.h"

namespace tester::package {

errors::Result<HashedFiles> HashFiles(const zip::Archive& archive, const Reopen& reopen,
                                      int threads, const KnownFile& known) {
  const std::vector<zip::Entry>& entries = archive.Files();
  std::vector<models::FileRef> files(entries.size());
  std::vector<std::string> packed(entries.size());
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  errors::Err failed;  // guarded by mu: the first failure
  // Takes entries one after another until none is left or one failed.
  auto work = [&](const zip::Archive& reader) {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      const zip::Entry& entry = reader.Files()[i];
      errors::Err err;
      if (entry.method != 0) {
        auto digest = reader.PackedDigest(entry);
        err = digest.err;
        if (!err) {
          packed[i] = std::move(digest.value);
          if (known) {
            if (std::optional<std::string> sha = known(entry.path, packed[i])) {
              files[i] = {entries[i].path, *sha, entries[i].size};
              continue;
            }
          }
        }
      }
      zip::Sha256 hash;
      if (!err) {
        err = reader.Read(entry, [&hash](std::string_view piece) {
          hash.Update(piece);
          return errors::Err();
        });
      }
      if (err) {
        std::lock_guard lock(mu);
        if (!failed) failed = err;
        next = entries.size();
        return;
      }
      files[i] = {entries[i].path, hash.Hex(), entries[i].size};
    }
  };
  std::vector<std::thread> helpers;
  std::vector<std::unique_ptr<zip::Archive>> readers;
  if (reopen) {
    const int wanted = std::min<int>(threads, static_cast<int>(entries.size())) - 1;
    for (int t = 0; t < wanted; ++t) {
      auto reader = reopen();
      if (reader.err || reader.value->Files().size() != entries.size()) break;
      readers.push_back(std::move(reader.value));
    }
    for (const auto& reader : readers) {
      try {
        helpers.emplace_back([&work, r = reader.get()] { work(*r); });
      } catch (const std::exception&) {
        break;  // fewer helpers
      }
    }
  }
  work(archive);
  for (std::thread& t : helpers) t.join();
  if (failed) return {{}, failed};
  return {{std::move(files), std::move(packed)}, nullptr};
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
