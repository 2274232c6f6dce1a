#pragma once
// Display forms shared by the components' error texts.

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tovrel/base/utf8.hpp"

namespace tovrel::base {

/// Appends `n` in decimal (at most 20 digits), zero-padded to `min_digits`, without a format
/// pass: for ids made on every request.
inline void append_decimal(std::string& out, std::uint64_t n, std::size_t min_digits = 0) {
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  const auto count = static_cast<std::size_t>(end - digits);
  if (count < min_digits) out.append(min_digits - count, '0');
  out.append(digits, count);
}

/// Compact duration text: the value in the largest of s, ms, µs, ns in which it is at least 1
/// (zero is 0ns), with its exact decimal fraction and no trailing zeros (5s, 1.5s, 300ms,
/// 1.000001ms). Negative durations show as 0ns.
inline std::string format_duration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count() < 0 ? 0 : d.count();
  std::int64_t integer = n, fraction = 0;
  int digits = 0;
  const char* unit = "ns";
  if (n >= 1'000'000'000) {
    integer = n / 1'000'000'000;
    fraction = n % 1'000'000'000;
    digits = 9;
    unit = "s";
  } else if (n >= 1'000'000) {
    integer = n / 1'000'000;
    fraction = n % 1'000'000;
    digits = 6;
    unit = "ms";
  } else if (n >= 1'000) {
    integer = n / 1'000;
    fraction = n % 1'000;
    digits = 3;
    unit = "\xC2\xB5s";
  }
  std::string out = std::to_string(integer);
  if (fraction != 0) {
    std::string f = fmt::format("{:0{}}", fraction, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out + unit;
}

/// ASCII capitals in small letters, every other byte as it is. std::tolower follows the
/// process's locale, which the interpreter takes from the environment: in a Turkish locale it
/// leaves "I" as it is (UTF-8) or turns it into a byte that is not UTF-8 (ISO-8859-9), and in
/// the other single-byte locales it rewrites bytes of UTF-8 characters.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

/// Whether `text` begins with `prefix` without regard to ASCII case; `prefix` is written in
/// small letters.
constexpr bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(text[i]) != prefix[i]) return false;
  return true;
}

/// C0 controls, DEL and C1 controls: the characters that `debug_quote` always writes as
/// escapes.
constexpr bool is_control_char(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

/// Whether a character must never reach a terminal raw: C0 and C1 controls, DEL (each can
/// start or end an escape sequence: move the cursor, retitle the window, clear the screen) and
/// the bidirectional embeddings, overrides and isolates, U+202A to U+202E and U+2066 to U+2069
/// (they reorder the text around them, so that what is shown differs from what is there).
constexpr bool unsafe_for_terminal(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

/// Text from outside (a peer, a file, a caller) made safe to print on a terminal: every
/// character that `unsafe_for_terminal` names, and every byte that is not UTF-8, becomes
/// U+FFFD; everything else is kept as it is, so that plain text is unchanged.
inline std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    if (c.valid() && !unsafe_for_terminal(c.cp)) {
      out.append(text.substr(i, c.len));
    } else {
      append_utf8(out, kReplacementChar);
    }
    i += c.len;
  }
  return out;
}

/// How `debug_quote` writes a text.
struct QuoteOptions {
  /// Characters written as \u{hex} besides the controls (a component's own display rule,
  /// such as the characters unsafe on a terminal); none when null.
  bool (*also_escape)(char32_t) = nullptr;
  /// Bytes that are not UTF-8: written as \x{hex} each, or else as they are.
  bool escape_invalid = false;
};

/// A text in double quotes, as a debug display: \" \\ \n \r \t \0, and \u{hex} for the
/// other controls (C0, DEL, C1) and the characters `options.also_escape` names; every other
/// character as it is.
inline std::string debug_quote(std::string_view text, QuoteOptions options = {}) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8(text, i);
    const std::string_view bytes = text.substr(i, c.len);
    i += c.len;
    if (!c.valid()) {
      if (!options.escape_invalid) {
        out += bytes;
        continue;
      }
      for (const char b : bytes) out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(b));
      continue;
    }
    switch (c.cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (is_control_char(c.cp) || (options.also_escape && options.also_escape(c.cp))) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c.cp));
        } else {
          out += bytes;
        }
    }
  }
  out += '"';
  return out;
}

/// `debug_quote` of at most the first `max_bytes` of a text (cut before a character that
/// would not fit whole), followed by "... ({} bytes)" with the whole length when the text is
/// longer: for a peer's text in an error, which may be as long as a message and grows up to
/// six times when quoted.
inline std::string debug_quote_start(std::string_view text, std::size_t max_bytes,
                                     QuoteOptions options = {}) {
  if (text.size() <= max_bytes) return debug_quote(text, options);
  return fmt::format("{}... ({} bytes)",
                     debug_quote(text.substr(0, utf8_cut(text, max_bytes)), options), text.size());
}

}  // namespace tovrel::base
