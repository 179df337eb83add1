// The heap settings of the service process, made once at the top of main() before any
// thread exists. Which allocator the service runs on is a build choice (TESTER_ALLOCATOR:
// tcmalloc when Debian's gperftools is there, else glibc's malloc); the settings here fit
// the one it was built with, and an environment variable of that allocator, when set,
// still decides.
#pragma once

#include <string_view>

namespace tester::heap {

// Applies the settings; call before any other thread starts.
void Tune();
// The allocator the service was built with: "tcmalloc" or "glibc".
std::string_view AllocatorName();

}  // namespace tester::heap
