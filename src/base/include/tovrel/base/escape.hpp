#pragma once
// Texts from outside written so that they show as what they hold: the escapes of the log and
// of the messages of Python exceptions.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"
#include "tovrel/base/utf8.hpp"

namespace tovrel::base {

/// How `append_escaped` writes a text.
struct EscapeOptions {
  /// A double quote and a backslash get a backslash before them (a text shown in quotes).
  bool quoted = false;
  /// Line feeds and tabs are kept as they are (a text that is several lines by design).
  bool keep_line_breaks = false;
  /// Each run of bytes that are not UTF-8 becomes U+FFFD (a text that must decode as UTF-8),
  /// or else each such byte is written as \xNN.
  bool replace_invalid = false;
};

namespace detail {

template <class Out>
void append_bytes(Out& out, std::string_view bytes) {
  out.append(bytes.data(), bytes.data() + bytes.size());
}

template <class Out>
void append_byte_escape(Out& out, unsigned char c) {
  switch (c) {
    case '\n':
      append_bytes(out, "\\n");
      break;
    case '\r':
      append_bytes(out, "\\r");
      break;
    case '\t':
      append_bytes(out, "\\t");
      break;
    default:
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      break;
  }
}

constexpr bool kept_line_break(char32_t c, EscapeOptions options) {
  return options.keep_line_breaks && (c == '\n' || c == '\t');
}

}  // namespace detail

/// Whether `append_escaped` writes some character of `text` other than as it is (quotes and
/// backslashes aside).
inline bool needs_escapes(std::string_view text, EscapeOptions options = {}) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (unsafe_for_terminal(c) && !detail::kept_line_break(c, options)) return true;
      ++i;
      continue;
    }
    const Utf8Char u = decode_utf8(text, i);
    if (!u.valid() || unsafe_for_terminal(u.cp)) return true;
    i += u.len;
  }
  return false;
}

/// Appends `text` to `out` (a std::string or an fmt::memory_buffer) with every character that
/// a terminal could take for part of an escape sequence, or that reorders the text around it,
/// written as an escape, so that a text from outside shows as what it holds and stays on its
/// line: C0 controls and DEL as \xNN (\n, \r, \t by name), C1 controls and the bidirectional
/// embeddings, overrides and isolates as \u{NN}, and each byte that is not UTF-8 as \xNN; every
/// other character as it is.
template <class Out>
void append_escaped(Out& out, std::string_view text, EscapeOptions options = {}) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (unsafe_for_terminal(c) && !detail::kept_line_break(c, options)) {
        detail::append_byte_escape(out, c);
      } else {
        if (options.quoted && (c == '"' || c == '\\')) out.push_back('\\');
        out.push_back(text[i]);
      }
      ++i;
      continue;
    }
    const Utf8Char u = decode_utf8(text, i);
    if (!u.valid()) {
      if (options.replace_invalid) {
        detail::append_bytes(out, "\xEF\xBF\xBD");  // U+FFFD
      } else {
        for (std::size_t k = 0; k < u.len; ++k)
          detail::append_byte_escape(out, static_cast<unsigned char>(text[i + k]));
      }
    } else if (unsafe_for_terminal(u.cp)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(u.cp));
    } else {
      detail::append_bytes(out, text.substr(i, u.len));
    }
    i += u.len;
  }
}

}  // namespace tovrel::base
