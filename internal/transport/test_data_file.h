// The test data file "out.txt" in the working directory, written by every creation.
//
// Each creation copies its chunks into a file of its own beside "out.txt" and, when the
// copying ends for whatever reason, puts it in place of "out.txt" in one step. So overlapping
// creations never mix their data, none waits for another, and "out.txt" always holds the
// whole test data of one creation: the latest whose copying ended.
#pragma once

#include <string>
#include <string_view>

#include "internal/lib/errors/errors.h"

namespace tester::transport {

inline constexpr std::string_view kTestDataFile = "out.txt";

class TestDataFile {
 public:
  TestDataFile() = default;
  TestDataFile(const TestDataFile&) = delete;
  TestDataFile& operator=(const TestDataFile&) = delete;
  // Publishes what was written, if it was not yet.
  ~TestDataFile();

  // Creates this creation's empty file (permission bits 0666 less the umask).
  errors::Err Open();
  // Writes chunk at the end of what was written so far.
  errors::Err Append(std::string_view chunk);
  // Closes the file and puts it in place of "out.txt". Idempotent.
  errors::Err Publish();

 private:
  int fd_ = -1;
  off_t offset_ = 0;
  std::string path_;
};

}  // namespace tester::transport
