/*
 * Produces random integers from the ChaCha20 block function. A 64-bit seed is spread into the
 * 256-bit key by splitmix64; each refill turns the next counter value into 16 words, next_u32
 * hands them out one at a time, and the bounded draws are built on next_u64. The same seed and
 * order of calls give the same numbers, so changing how many words a draw takes shifts what later
 * draws return.
 */
#include "tovrel/spaces/rng.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tovrel::spaces {

namespace {
inline std::uint32_t rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline void quarter(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
  a += b;
  d ^= a;
  d = rotl(d, 16);
  c += d;
  b ^= c;
  b = rotl(b, 12);
  a += b;
  d ^= a;
  d = rotl(d, 8);
  c += d;
  b ^= c;
  b = rotl(b, 7);
}
}  // namespace

std::array<std::uint32_t, 16> chacha20_block(const std::array<std::uint32_t, 8>& key,
                                             const std::array<std::uint32_t, 4>& cn) {
  const std::array<std::uint32_t, 16> in = {
      0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u, key[0], key[1], key[2], key[3],
      key[4],      key[5],      key[6],      key[7],      cn[0],  cn[1],  cn[2],  cn[3]};
  std::array<std::uint32_t, 16> x = in;
  // Each pass is a column round and a diagonal round, so ten passes make the twenty rounds.
  for (int i = 0; i < 10; ++i) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

std::uint64_t splitmix64_next(std::uint64_t& state) {
  // Advances the caller's state, so repeated calls on one variable give successive outputs.
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

ChaChaRng::ChaChaRng(std::uint64_t seed) {
  std::uint64_t s = seed;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t v = splitmix64_next(s);
    key_[2 * i] = static_cast<std::uint32_t>(v);
    key_[2 * i + 1] = static_cast<std::uint32_t>(v >> 32);
  }
}

ChaChaRng ChaChaRng::from_entropy() {
  std::uint64_t seed = 0;
  auto* p = reinterpret_cast<unsigned char*>(&seed);
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked for or be interrupted, hence the loop.
  while (got < sizeof seed) {
    const ssize_t r = getrandom(p + got, sizeof seed - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No entropy source: fall back to the clock so that sampling still works.
      seed ^= static_cast<std::uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return ChaChaRng(seed);
}

void ChaChaRng::refill() {
  // The counter fills words 12 and 13, low half first; the last two words stay zero.
  buf_ = chacha20_block(key_, {static_cast<std::uint32_t>(counter_),
                               static_cast<std::uint32_t>(counter_ >> 32), 0, 0});
  ++counter_;
  pos_ = 0;
}

std::uint32_t ChaChaRng::next_u32() {
  if (pos_ >= 16) refill();
  return buf_[pos_++];
}

std::uint64_t ChaChaRng::next_u64() {
  // Separate statements fix the order, low word first; within one expression the order of the two
  // calls would be unspecified.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | (hi << 32);
}

std::uint64_t ChaChaRng::below(std::uint64_t bound) {
  // Lemire's multiply-and-reject: unbiased, usually one draw.
  std::uint64_t x = next_u64();
  __uint128_t m = static_cast<__uint128_t>(x) * bound;
  auto low = static_cast<std::uint64_t>(m);
  if (low < bound) {
    // This is 2^64 mod bound, the number of low values to reject. With bound 6 it is 4: x = 2^63
    // gives m = 3 * 2^64, so low is 0 and x is drawn again.
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      x = next_u64();
      m = static_cast<__uint128_t>(x) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

std::uint64_t ChaChaRng::range_inclusive_u64(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t span = b - a;
  // Here span + 1 would wrap to 0, for which below returns 0 every time.
  if (span == ~std::uint64_t{0}) return next_u64();
  return a + below(span + 1);
}

std::int64_t ChaChaRng::range_inclusive(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(
      range_inclusive_u64(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b)));
}

std::int64_t ChaChaRng::range(std::int64_t a, std::int64_t b) {
  // b is excluded and must be above a. Unsigned subtraction keeps wide spans, such as INT64_MIN to
  // INT64_MAX, from overflowing.
  const std::uint64_t span = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + below(span));
}

}  // namespace tovrel::spaces
