#include "internal/lib/zip/writer.h"

#include <zip.h>

#include <cstring>

namespace tester::zip {
namespace {

std::string ErrorText(::zip* z) {
  const char* text = zip_strerror(z);
  return text != nullptr ? text : "unknown error";
}

}  // namespace

errors::Result<std::unique_ptr<Writer>> Writer::Create(const std::string& path) {
  int code = 0;
  ::zip* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (z == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = "create " + path + ": " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return {nullptr, errors::New(text)};
  }
  std::unique_ptr<Writer> writer(new Writer());
  writer->zip_ = z;
  return {std::move(writer), nullptr};
}

Writer::~Writer() {
  if (zip_ != nullptr) zip_discard(zip_);
}

errors::Err Writer::AddFile(const std::string& name, const std::string& sourcePath, bool store) {
  zip_source_t* source = zip_source_file(zip_, sourcePath.c_str(), 0, -1);
  if (source == nullptr) return errors::New(sourcePath + ": " + ErrorText(zip_));
  const zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    return errors::New(name + ": " + ErrorText(zip_));
  }
  if (store && zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
    return errors::New(name + ": " + ErrorText(zip_));
  }
  return nullptr;
}

errors::Err Writer::AddBytes(const std::string& name, std::string bytes) {
  // libzip frees the copy with the source, but not a buffer of no bytes: none is made then.
  void* copy = nullptr;
  if (!bytes.empty()) {
    copy = std::malloc(bytes.size());
    if (copy == nullptr) return errors::New(name + ": out of memory");
    std::memcpy(copy, bytes.data(), bytes.size());
  }
  zip_source_t* source = zip_source_buffer(zip_, copy, bytes.size(), copy != nullptr ? 1 : 0);
  if (source == nullptr) {
    std::free(copy);
    return errors::New(name + ": " + ErrorText(zip_));
  }
  if (zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(source);
    return errors::New(name + ": " + ErrorText(zip_));
  }
  return nullptr;
}

errors::Err Writer::Close() {
  ::zip* z = zip_;
  zip_ = nullptr;
  if (zip_close(z) != 0) {
    std::string text = ErrorText(z);
    zip_discard(z);
    return errors::New("write the archive: " + text);
  }
  return nullptr;
}

}  // namespace tester::zip
