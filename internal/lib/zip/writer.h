// Writes a zip archive of files to a path, deflating each (stored when that would not
// help). For tools and tests: the archive is made whole on Close.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/lib/errors/errors.h"

struct zip;

namespace tester::zip {

class Writer {
 public:
  // Creates (or truncates) the archive at path.
  static errors::Result<std::unique_ptr<Writer>> Create(const std::string& path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // The file at sourcePath, read when the archive is closed, as name; stored as it is
  // (not deflated) when store.
  errors::Err AddFile(const std::string& name, const std::string& sourcePath, bool store = false);
  // bytes as name.
  errors::Err AddBytes(const std::string& name, std::string bytes);
  // Writes the archive.
  errors::Err Close();

 private:
  Writer() = default;
  ::zip* zip_ = nullptr;
};

}  // namespace tester::zip
