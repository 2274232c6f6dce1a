#pragma once
// The largest single allocation made while `g_watch` is set, and how many
// were made (`g_count`), seen through the replaced allocator of allocation_hook.hpp. Plain builds
// only: sanitizer builds bring their own allocator, and TOVREL_TEST_ALLOCATIONS_HOOKED stays
// undefined. Include it from one file of the binary only.
#include <atomic>
#include <cstddef>

#include "support/allocation_hook.hpp"

#ifdef TOVREL_TEST_ALLOCATIONS_HOOKED
inline std::atomic<bool> g_watch{false};
inline std::atomic<std::size_t> g_largest{0};
inline std::atomic<std::size_t> g_count{0};

void note_allocation(std::size_t n) {
  if (!g_watch.load(std::memory_order_relaxed)) return;
  g_count.fetch_add(1, std::memory_order_relaxed);
  std::size_t seen = g_largest.load(std::memory_order_relaxed);
  while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
#endif
