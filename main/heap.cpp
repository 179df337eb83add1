#include "main/heap.h"

#include <malloc.h>

#include <cstdlib>

#ifdef TESTER_WITH_TCMALLOC
#include <gperftools/malloc_extension.h>
#endif

namespace tester::heap {

#ifdef TESTER_WITH_TCMALLOC

// Every thread keeps a cache of freed blocks, so that most allocations take no lock; the
// caches together hold at most this much. tcmalloc's default of 32 MiB, spread over the
// hundred or so threads of 64 concurrent reads, left 66 MiB resident after reads, uploads
// and downloads; 8 MiB left 54 MiB, with reads as fast.
constexpr size_t kThreadCacheBytes = 8 << 20;

void Tune() {
  if (std::getenv("TCMALLOC_MAX_TOTAL_THREAD_CACHE_BYTES") == nullptr) {
    MallocExtension::instance()->SetNumericProperty("tcmalloc.max_total_thread_cache_bytes",
                                                    kThreadCacheBytes);
  }
}

std::string_view AllocatorName() { return "tcmalloc"; }

#else

void Tune() {
  // Test chunks of up to 4 MiB (the largest message gRPC accepts) come and go many times a
  // second during an upload. By default glibc maps each from the kernel, or hands the freed
  // memory back when it tops a heap, so every chunk pays page faults and zeroing again.
  // Blocks up to a message's size now stay in the heaps, and a heap keeps up to 4 MiB free
  // at its top: uploads run faster for a few MiB more resident memory (bench/HISTORY.md has
  // the figures; larger settings, or fewer arenas, kept more memory without being faster).
  mallopt(M_MMAP_THRESHOLD, (4 << 20) + (64 << 10));
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
  // Each arena keeps what it grew to, and glibc gives a busy process up to eight per core:
  // after 64 concurrent reads, uploads and then downloads (whose pieces are read on threads
  // of their own) the service held 280 MiB in arenas that each kept a few free MiB. Four
  // arenas held it at 40-50 MiB with reads, uploads and downloads as fast as before.
  // MALLOC_ARENA_MAX, when set, still decides.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, 4);
}

std::string_view AllocatorName() { return "glibc"; }

#endif

}  // namespace tester::heap
