// The seeded random generator behind sampling: ChaCha20 (20 rounds) keyed
// through SplitMix64 from a 64-bit seed. The same seed gives the same stream
// in every process and on every machine.
#pragma once

#include <array>
#include <cstdint>

namespace tovrel::spaces {

/// The ChaCha20 block function: 16 words of key stream for the state made of
/// the constants, `key`, and the four words `counter_nonce` (block counter
/// and nonce as the caller lays them out).
std::array<std::uint32_t, 16> chacha20_block(const std::array<std::uint32_t, 8>& key,
                                             const std::array<std::uint32_t, 4>& counter_nonce);

/// SplitMix64 step: advances `state` and returns the next output.
std::uint64_t splitmix64_next(std::uint64_t& state);

class ChaChaRng {
 public:
  /// Keyed by four SplitMix64 outputs of `seed` (each as two little-endian
  /// words); a 64-bit block counter in words 12..13 and a zero stream id.
  explicit ChaChaRng(std::uint64_t seed);
  /// Seeded from OS entropy (`getrandom`).
  static ChaChaRng from_entropy();

  /// The next 32-bit word of the stream.
  std::uint32_t next_u32();
  /// Two consecutive words, the first as the low half.
  std::uint64_t next_u64();
  /// Uniform integer in [0, bound) for bound >= 1 (unbiased).
  std::uint64_t below(std::uint64_t bound);
  /// Uniform integer in [a, b], a <= b.
  std::int64_t range_inclusive(std::int64_t a, std::int64_t b);
  std::uint64_t range_inclusive_u64(std::uint64_t a, std::uint64_t b);
  /// Uniform integer in [a, b), a < b.
  std::int64_t range(std::int64_t a, std::int64_t b);
  /// Uniform index in [0, count), count >= 1.
  std::uint64_t index(std::uint64_t count) { return below(count); }

 private:
  void refill();
  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> buf_{};
  unsigned pos_ = 16;
};

}  // namespace tovrel::spaces
