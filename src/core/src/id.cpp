/*
 * Makes UUID strings for ids: mint_id builds a version 7 value from the wall clock and random
 * bytes, mint_random_id a version 4 value from random bytes alone. The layout functions take time
 * and randomness as arguments, so their output is fully determined by the input.
 */
#include "tovrel/core/id.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <random>

namespace tovrel::service {
namespace {

void fill_random(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from the bytes already filled.
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno != EINTR) {
      break;
    }
  }
  if (got == n) return;
  // getrandom is unavailable (very old kernel or a seccomp filter).
  std::random_device device;
  for (; got < n; ++got) out[got] = static_cast<std::uint8_t>(device());
}

}  // namespace

std::array<std::uint8_t, 16> uuid_v7(std::uint64_t unix_ms,
                                     std::span<const std::uint8_t, 10> random) {
  std::array<std::uint8_t, 16> b{};
  // Writes the low 48 bits, highest byte first (shifts 40, 32, down to 0), so later milliseconds
  // sort later as text.
  for (int i = 0; i < 6; ++i)
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
  // The high nibble is the version, 7.
  b[6] = static_cast<std::uint8_t>(0x70 | (random[0] & 0x0F));
  b[7] = random[1];
  // The top two bits are the variant: 0xFF becomes 0xBF.
  b[8] = static_cast<std::uint8_t>(0x80 | (random[2] & 0x3F));
  for (std::size_t i = 9; i < 16; ++i) b[i] = random[i - 6];
  return b;
}

std::array<std::uint8_t, 16> uuid_v4(std::span<const std::uint8_t, 16> random) {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) b[i] = random[i];
  b[6] = static_cast<std::uint8_t>(0x40 | (b[6] & 0x0F));
  b[8] = static_cast<std::uint8_t>(0x80 | (b[8] & 0x3F));
  return b;
}

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::string mint_id() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  std::array<std::uint8_t, 10> random{};
  fill_random(random.data(), random.size());
  // A clock set before 1970 counts as 0 instead of wrapping to a huge value.
  return format_uuid(uuid_v7(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), random));
}

std::string mint_random_id() {
  std::array<std::uint8_t, 16> random{};
  fill_random(random.data(), random.size());
  return format_uuid(uuid_v4(random));
}

}  // namespace tovrel::service
