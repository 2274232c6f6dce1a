#include "tovrel/exec/heap.hpp"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tovrel::exec {

void settle_heap_thresholds() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    // The largest values glibc's dynamic adjustment reaches on a 64-bit
    // system (DEFAULT_MMAP_THRESHOLD_MAX, and twice it for the trim).
    constexpr int kMmapThreshold = 32 * 1024 * 1024;
    (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    (void)::mallopt(M_TRIM_THRESHOLD, 2 * kMmapThreshold);
  });
#endif
}

}  // namespace tovrel::exec
