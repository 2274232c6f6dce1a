// Little-endian loads and stores (private to the component).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tovrel::spaces::detail {

// Converts between native and little-endian order; the swap is its own inverse, so loads and
// stores share it.
template <class T>
inline T byteswap_if_big(T v) noexcept {
  if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
    auto u = std::bit_cast<std::make_unsigned_t<
        std::conditional_t<std::is_floating_point_v<T>,
                           std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>, T>>>(
        v);
    // The 64-bit swap leaves the wanted bytes on top, hence the shift: a 16-bit 0x1234 comes down
    // from bit 48 as 0x3412.
    u = __builtin_bswap64(static_cast<std::uint64_t>(u)) >> (64 - 8 * sizeof(T));
    return std::bit_cast<T>(u);
  } else {
    return v;
  }
}

template <class T>
inline void store_le(std::uint8_t* p, T v) noexcept {
  v = byteswap_if_big(v);
  std::memcpy(p, &v, sizeof(T));
}

template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
  T v;
  // memcpy lets p have any alignment.
  std::memcpy(&v, p, sizeof(T));
  return byteswap_if_big(v);
}

}  // namespace tovrel::spaces::detail
