// The test data file "out.txt" in the working directory, written by every creation.
//
// Each creation copies its chunks into a file of its own beside "out.txt" and, when the
// copying ends for whatever reason, puts it in place of "out.txt" in one step. So overlapping
// creations never mix their data, none waits for another, and "out.txt" always holds the
// whole test data of one creation: the latest whose copying ended.
//
// The private file has no name while it is written (O_TMPFILE): a crash, kill -9 or a signal
// leaves nothing behind. Where the file system cannot do that, it gets a random name that no
// restart repeats; either way it carries an exclusive lock while its writer lives, so that
// RemoveTestDataLeftovers can tell a dead writer's file from a live one's.
#pragma once

#include <cstdint>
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
  // The bytes written so far.
  std::int64_t Size() const { return offset_; }
  // Up to n bytes of what was written, from at on (before Publish).
  errors::Result<std::string> ReadAt(std::int64_t at, std::size_t n) const;
  // Closes the file and puts it in place of "out.txt". Idempotent.
  errors::Err Publish();

  // Makes the files of this process named ones, as where O_TMPFILE is missing (true), or
  // lets them be chosen as usual again (false).
  static void UseNamedFilesForTest(bool named);

 private:
  errors::Err publishNamed();

  int fd_ = -1;
  off_t offset_ = 0;
  std::string path_;  // the private file's name; empty while it has none
};

// Removes the private files that writers which are gone left beside "out.txt" (after a crash
// in the moment between naming a file and putting it in place, or where files are named
// throughout). Files of live writers, in this process or another, and every other file stay.
// Meant for start-up; failures are ignored: a leftover only takes space.
void RemoveTestDataLeftovers();

}  // namespace tester::transport
