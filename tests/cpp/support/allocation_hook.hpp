#pragma once
// Replaces the global allocator of a test binary with malloc and free, calling
// `note_allocation(size)` — which the including file defines — before each
// allocation. Include it from one file of the binary only. Sanitizer builds
// bring their own allocator: there nothing is replaced and
// TOVREL_TEST_ALLOCATIONS_HOOKED stays undefined.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TOVREL_TEST_ALLOCATIONS_HOOKED 1
// GCC pairs the replacement functions below with malloc and free and warns
// about a mismatch that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void note_allocation(std::size_t n);

void* operator new(std::size_t n) {
  note_allocation(n);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a) {
  note_allocation(n);
  const std::size_t al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (std::max<std::size_t>(n, 1) + al - 1) / al * al)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#endif
