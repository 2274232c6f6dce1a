#pragma once
// UTF-8 for every component: one decoder (one character at a time, with the replacement rule
// for bytes that are not UTF-8), validity, lossy decoding, encoding, character boundaries and
// Unicode white space.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel::base {

/// U+FFFD, which stands for bytes that are not UTF-8.
inline constexpr char32_t kReplacementChar = 0xFFFD;

/// One step of decoding: a character, or the bytes that could not be one.
struct Utf8Char {
  enum class Status : std::uint8_t {
    Valid,
    /// Not UTF-8: `len` is the maximal subpart (at least one byte).
    Invalid,
    /// The start of a character that the text cuts short: `len` bytes up to its end.
    Incomplete,
  };
  char32_t cp = kReplacementChar;  // U+FFFD unless valid
  std::size_t len = 1;             // bytes taken
  Status status = Status::Invalid;

  constexpr bool valid() const { return status == Status::Valid; }
};

/// True for the bytes that continue a character (10xxxxxx).
constexpr bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

/// Decodes the character at `text[i]` (`i < text.size()`). Only well-formed UTF-8 is a
/// character: no overlong forms, no surrogates (U+D800..U+DFFF), nothing past U+10FFFF.
/// Otherwise the step takes the maximal subpart: the longest start of a well-formed sequence,
/// at least one byte. Replacing each such step by U+FFFD is the substitution Unicode
/// recommends (and Python's "replace" and Rust's lossy decoding make).
constexpr Utf8Char decode_utf8(std::string_view text, std::size_t i) {
  using Status = Utf8Char::Status;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, Status::Valid};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {kReplacementChar, 1, Status::Invalid};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= text.size()) return {kReplacementChar, k, Status::Incomplete};
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
      return {kReplacementChar, k, Status::Invalid};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need, Status::Valid};
}

/// True when the whole text is well-formed UTF-8.
constexpr bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (!c.valid()) return false;
    i += c.len;
  }
  return true;
}

/// The number of characters, each step that is not UTF-8 counting as the one U+FFFD it shows as.
constexpr std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += decode_utf8(text, i).len;
  return n;
}

/// Appends the UTF-8 form of `cp`; a surrogate or a value past U+10FFFF, which UTF-8 cannot
/// carry, is written as U+FFFD.
inline void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

/// The text with every step that is not UTF-8 replaced by U+FFFD.
inline std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8(bytes, i);
    if (c.valid()) {
      out.append(bytes.substr(i, c.len));
    } else {
      append_utf8(out, kReplacementChar);
    }
    i += c.len;
  }
  return out;
}

/// The last position at or before `pos` (at most the size) that does not split a character:
/// a cut there keeps whole characters before it.
constexpr std::size_t utf8_floor(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos > 0 && is_utf8_continuation(text[pos])) --pos;
  return pos;
}

/// Where to cut `text` to keep at most `max_bytes` of it without splitting a character: the
/// floor of `max_bytes`, but never more than three bytes before it (no character has more
/// continuation bytes, so a longer run is not UTF-8 and is cut where it stands).
constexpr std::size_t utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text.size();
  const std::size_t floor = utf8_floor(text, max_bytes);
  return max_bytes - floor > 3 ? max_bytes - 3 : floor;
}

/// The first position at or after `pos` that does not split a character.
constexpr std::size_t utf8_ceil(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_utf8_continuation(text[pos])) ++pos;
  return pos < text.size() ? pos : text.size();
}

/// The Unicode White_Space property: tab to carriage return, blank, U+0085, U+00A0, U+1680,
/// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// `text` without Unicode white space at either end. Bytes that are not UTF-8 are never white
/// space.
constexpr std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = decode_utf8(text, begin);
    if (!c.valid() || !is_whitespace(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    i += c.len;
    if (!c.valid() || !is_whitespace(c.cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tovrel::base
