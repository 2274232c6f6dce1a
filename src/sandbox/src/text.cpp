#include "tovrel/sandbox/text.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tovrel::sandbox {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one character at `i` (well-formed UTF-8 assumed; a stray byte reads as itself).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t need = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + need > s.size()) need = 1;
  len = need;
  if (need == 1) return b;
  char32_t c = b & (0x7F >> need);
  for (std::size_t k = 1; k < need; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// Length of the white-space character that ends at `end` (0 when none).
std::size_t white_space_before(std::string_view s, std::size_t end) {
  std::size_t start = end;
  while (start > 0) {
    --start;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) break;
  }
  std::size_t len = 0;
  char32_t c = decode_at(s, start, len);
  return start + len == end && is_white_space(c) ? len : 0;
}

}  // namespace

bool contains_unicode_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    if (is_white_space(decode_at(text, i, len))) return true;
    i += len;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = 0;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t len = white_space_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tovrel::sandbox
