/*
 * Small text helpers for the sandbox code that leave UTF-8 decoding, whitespace rules and escaping
 * to the base library.
 */
#include "tovrel/sandbox/text.hpp"

#include "tovrel/base/escape.hpp"
#include "tovrel/base/utf8.hpp"

namespace tovrel::sandbox {

bool contains_unicode_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const base::Utf8Char c = base::decode_utf8(text, i);
    // An invalid sequence does not count as whitespace; the scan steps over it and goes on.
    if (c.valid() && base::is_whitespace(c.cp)) return true;
    i += c.len;
  }
  return false;
}

std::string_view trim(std::string_view text) { return base::trim_whitespace(text); }

std::string shown_output(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  base::append_escaped(out, text, {.keep_line_breaks = true, .replace_invalid = true});
  return out;
}

}  // namespace tovrel::sandbox
