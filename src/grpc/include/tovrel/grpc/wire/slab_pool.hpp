#pragma once
// Large slab buffers kept for the next answer.
//
// An image batch's answer is a slab of hundreds of KB. Allocated and freed
// at every step, such a block sits at the top of the C library's heap, which
// gives its pages back to the kernel after each free; the next step then
// faults them in again. A thread that encodes answers (a vector
// environment's, or a lane's) takes its large slabs from its own pool
// instead, and the writer of the answer gives them back once gRPC has sent
// them: a steady stream of steps goes round the same few buffers. A client
// reads large answers into its thread's buffers the same way: the decoded
// values keep a buffer while they live and give it back when they go.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tovrel/spaces/tensor.hpp"

namespace tovrel::rpc::wire {

/// Slabs from this size on are taken from a pool and, on the server, handed
/// to gRPC without a copy.
inline constexpr std::size_t kLargeSlabBytes = 16 * 1024;

class SlabPool final : public spaces::ByteRecycler {
 public:
  /// Buffers a pool keeps at most; more are freed.
  static constexpr std::size_t kKeep = 8;
  /// Buffers larger than this are freed rather than kept.
  static constexpr std::size_t kMaxKeptBytes = std::size_t{64} << 20;

  /// The calling thread's pool (made on first use, freed with the thread once
  /// no buffer handed out on its behalf is still held elsewhere).
  static const std::shared_ptr<SlabPool>& local();

  /// An empty string with room for `len` bytes: the smallest kept buffer
  /// that is large enough and at most twice `len`, else a new one. Below
  /// `kLargeSlabBytes` always a
  /// new one. No call waits for another thread's: a pool busy elsewhere is
  /// passed by (a new buffer taken, a given one freed).
  std::string take(std::size_t len);
  /// As `take`, sized to `len` bytes whose contents are unspecified: the
  /// caller writes every one of them before any is read.
  std::string take_unwritten(std::size_t len);
  /// Keeps `buffer` for a later `take`, emptied; small, oversized and
  /// surplus buffers are freed (the smallest kept one makes way for a larger
  /// one). Any thread.
  void give(std::string&& buffer);
  /// The largest kept buffer, emptied, or an empty string when none is kept.
  std::string take_largest();
  /// The buffers kept now.
  std::size_t kept() const;
  /// `give`, for storages that took a slab over.
  void recycle(std::string&& bytes) override { give(std::move(bytes)); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> free_;
};

}  // namespace tovrel::rpc::wire
