#pragma once
// Identifiers: UUID versions 7 and 4 (RFC 9562), lower-case hyphenated.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace tovrel::service {

// A fresh identifier: 48 bits of Unix time in milliseconds, the version and
// variant bits, and 74 random bits from the operating system. Later ids sort
// after earlier ones by their time part.
std::string mint_id();

// A random identifier: UUID version 4 from 122 bits of the operating system's
// randomness, lower-case hyphenated.
std::string mint_random_id();

// The 16 bytes of a version 4 UUID from 16 random bytes (122 bits used).
std::array<std::uint8_t, 16> uuid_v4(std::span<const std::uint8_t, 16> random);

// The 16 bytes of a version 7 UUID from a time and 10 random bytes (of which
// 74 bits are used).
std::array<std::uint8_t, 16> uuid_v7(std::uint64_t unix_ms,
                                     std::span<const std::uint8_t, 10> random);

// 8-4-4-4-12 lower-case hexadecimal digits.
std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

}  // namespace tovrel::service
