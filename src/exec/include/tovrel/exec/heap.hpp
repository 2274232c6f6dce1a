#pragma once
// The C library allocator's thresholds for a process on the step path.
//
// A step that brings a large observation allocates and frees a few hundred
// KB of transport buffers (gRPC's read buffers, in pieces of 64 to 128 KB).
// Freed at every step, they sit at the top of the heap, which glibc gives
// back to the system once it exceeds its trim threshold, and the next step
// faults the same pages in again (about 20 page faults a step for a batch of
// 16 84x84x3 images). glibc raises its thresholds by itself, but only after
// it has freed a block above its mmap threshold, which such a process may
// never do.

namespace tovrel::exec {

/// Sets glibc's thresholds once per process to where its own adjustment
/// ends: blocks under 32 MiB come from the heap, and up to 64 MiB of free
/// heap top are kept for the next allocation. Later calls do nothing; so
/// does every call where the C library is not glibc.
void settle_heap_thresholds();

}  // namespace tovrel::exec
