#include "internal/lib/zip/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/lib/zip/sha256.h"

namespace tester::zip {
namespace {

constexpr std::size_t kPieceBytes = 1 << 20;

std::string ZipErrorText(zip_error_t* error) {
  const char* text = zip_error_strerror(error);
  return text != nullptr ? text : "unknown error";
}

bool IsFolder(std::string_view path) { return !path.empty() && path.back() == '/'; }

}  // namespace

std::string PathProblem(std::string_view path) {
  if (path.empty()) return "the entry has no name";
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return "the path has a control character";
  }
  if (path.front() == '/' || path.front() == '\\') return "the path is absolute";
  if (path.size() >= 2 && path[1] == ':') return "the path is absolute";
  std::string_view rest = IsFolder(path) ? path.substr(0, path.size() - 1) : path;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty()) return "the path has an empty component";
    if (part == "..") return "the path has a '..' component";
    if (part == ".") return "the path has a '.' component";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return "";
}

errors::Result<std::unique_ptr<Archive>> Archive::Open(
    int fd, const Limits& limits, const std::vector<std::string>& rootMarkers) {
  // A file description of its own (not a dup, which would share the offset), so that
  // archives opened on one file read it at once on several threads.
  int copy = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (copy < 0) copy = ::dup(fd);
  if (copy < 0) return {nullptr, errors::PathError("dup", "the archive", errno)};
  if (::lseek(copy, 0, SEEK_SET) < 0) {
    ::close(copy);
    return {nullptr, errors::PathError("seek", "the archive", errno)};
  }
  int code = 0;
  ::zip* z = zip_fdopen(copy, ZIP_RDONLY, &code);
  if (z == nullptr) {
    ::close(copy);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = "the package is not a zip archive: " + ZipErrorText(&error);
    zip_error_fini(&error);
    return {nullptr, errors::New(text)};
  }
  std::unique_ptr<Archive> archive(new Archive());
  archive->zip_ = z;

  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count > limits.maxFiles) {
    return {nullptr, errors::New("the package has " + std::to_string(count) +
                                 " entries, more than the " + std::to_string(limits.maxFiles) +
                                 " allowed")};
  }
  std::set<std::string> paths;
  std::set<std::string> folders;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
      return {nullptr, errors::New("entry " + std::to_string(i) +
                                   ": can't read its header: " + ZipErrorText(zip_get_error(z)))};
    }
    const std::string path = st.name;
    if (std::string problem = PathProblem(path); !problem.empty()) {
      return {nullptr, errors::New(path + ": " + problem)};
    }
    // libzip gives names that are not marked UTF-8 as CP437, which shows control characters
    // as symbols: the name as stored must pass too.
    if (const char* raw = zip_get_name(z, index, ZIP_FL_ENC_RAW); raw != nullptr) {
      if (std::string problem = PathProblem(raw); !problem.empty()) {
        return {nullptr, errors::New(path + ": " + problem)};
      }
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    bool folder = IsFolder(path);
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      const mode_t mode = attributes >> 16;
      if (S_ISLNK(mode)) return {nullptr, errors::New(path + ": the entry is a symbolic link")};
      if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        return {nullptr, errors::New(path + ": the entry is a device or special file")};
      }
      if (S_ISDIR(mode) && !folder) folder = true;
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return {nullptr, errors::New(path + ": the entry is encrypted")};
    }
    const std::string key = folder && !IsFolder(path) ? path + "/" : path;
    if (!paths.insert(key).second) {
      return {nullptr, errors::New(path + ": two entries have this path")};
    }
    // Every folder above the entry; a file may not stand where a folder does.
    for (std::size_t slash = key.find('/'); slash != std::string::npos && slash + 1 < key.size();
         slash = key.find('/', slash + 1)) {
      folders.insert(key.substr(0, slash));
    }
    if (folder) {
      folders.insert(key.substr(0, key.size() - 1));
      continue;
    }
    const auto size = static_cast<std::int64_t>(st.size);
    const auto packed = static_cast<std::int64_t>(st.comp_size);
    if (size < 0 || packed < 0) return {nullptr, errors::New(path + ": the entry's size is bad")};
    if (size > limits.maxRatio * std::max<std::int64_t>(packed, 1) && size > (1 << 20)) {
      return {nullptr, errors::New(path + ": the entry unpacks to " + std::to_string(size) +
                                   " bytes from " + std::to_string(packed) +
                                   ", more than the ratio of " + std::to_string(limits.maxRatio) +
                                   " allowed")};
    }
    archive->unpacked_ += size;
    if (archive->unpacked_ > limits.maxUnpackedBytes) {
      return {nullptr, errors::New("the package unpacks to more than the " +
                                   std::to_string(limits.maxUnpackedBytes) + " bytes allowed")};
    }
    const std::int32_t method =
        (st.valid & ZIP_STAT_COMP_METHOD) != 0 ? static_cast<std::int32_t>(st.comp_method) : -1;
    archive->files_.push_back({index, path, size, packed, method});
  }
  for (const Entry& file : archive->files_) {
    if (folders.count(file.path) != 0) {
      return {nullptr, errors::New(file.path + ": two entries have this path")};
    }
  }

  // One top folder holding everything is looked through.
  std::string top;
  bool single = !archive->files_.empty();
  for (const Entry& file : archive->files_) {
    const std::size_t slash = file.path.find('/');
    if (slash == std::string::npos) {
      single = false;
      break;
    }
    const std::string first = file.path.substr(0, slash + 1);
    if (top.empty()) top = first;
    if (first != top) {
      single = false;
      break;
    }
  }
  for (const std::string& marker : rootMarkers) {
    if (paths.count(marker) != 0) single = false;
  }
  if (single) {
    archive->top_ = top;
    for (Entry& file : archive->files_) file.path.erase(0, top.size());
  }
  std::sort(archive->files_.begin(), archive->files_.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });
  return {std::move(archive), nullptr};
}

Archive::~Archive() {
  if (zip_ != nullptr) zip_discard(zip_);
}

errors::Err Archive::Read(const Entry& entry,
                          const std::function<errors::Err(std::string_view)>& sink) const {
  zip_file_t* file = zip_fopen_index(zip_, entry.index, 0);
  if (file == nullptr) {
    return errors::New(entry.path + ": can't unpack the entry: " +
                       ZipErrorText(zip_get_error(zip_)));
  }
  std::string buffer(kPieceBytes, '\0');
  std::int64_t total = 0;
  errors::Err err;
  while (!err) {
    // Never more than the header promised, plus a byte to notice a longer entry.
    const auto want = static_cast<zip_uint64_t>(
        std::min<std::int64_t>(kPieceBytes, entry.size - total + 1));
    const zip_int64_t got = zip_fread(file, buffer.data(), want);
    if (got < 0) {
      err = errors::New(entry.path + ": can't unpack the entry: " +
                        ZipErrorText(zip_file_get_error(file)));
      break;
    }
    if (got == 0) break;
    total += got;
    if (total > entry.size) {
      err = errors::New(entry.path + ": the entry holds more bytes than its header says");
      break;
    }
    err = sink(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  zip_fclose(file);
  if (!err && total != entry.size) {
    err = errors::New(entry.path + ": the entry holds fewer bytes than its header says");
  }
  return err;
}

errors::Result<std::string> Archive::PackedDigest(const Entry& entry) const {
  zip_file_t* file = zip_fopen_index(zip_, entry.index, ZIP_FL_COMPRESSED);
  if (file == nullptr) {
    return {"", errors::New(entry.path + ": can't read the entry: " +
                            ZipErrorText(zip_get_error(zip_)))};
  }
  Sha256 hash;
  hash.Update(std::to_string(entry.method) + ":" + std::to_string(entry.size) + ":");
  std::string buffer(kPieceBytes, '\0');
  std::int64_t total = 0;
  errors::Err err;
  for (;;) {
    const zip_int64_t got = zip_fread(file, buffer.data(), buffer.size());
    if (got < 0) {
      err = errors::New(entry.path + ": can't read the entry: " +
                        ZipErrorText(zip_file_get_error(file)));
      break;
    }
    if (got == 0) break;
    total += got;
    if (total > entry.packedSize) {
      err = errors::New(entry.path + ": the entry holds more bytes than its header says");
      break;
    }
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  zip_fclose(file);
  if (err) return {"", err};
  return {hash.Hex(), nullptr};
}

errors::Result<std::string> Archive::ReadAll(const Entry& entry, std::int64_t maxBytes) const {
  if (entry.size > maxBytes) {
    return {"", errors::New(entry.path + ": the file has " + std::to_string(entry.size) +
                            " bytes, more than the " + std::to_string(maxBytes) + " read")};
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(entry.size));
  errors::Err err = Read(entry, [&text](std::string_view piece) {
    text.append(piece);
    return errors::Err();
  });
  return {std::move(text), err};
}

}  // namespace tester::zip
