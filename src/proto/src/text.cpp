/*
 * Strips white space, ASCII and wider Unicode, from both ends of UTF-8 text. trim_whitespace keeps
 * cutting the number of bytes that leading_space, then trailing_space, reports until each returns
 * 0.
 */
#include "tovrel/proto/text.hpp"

#include <array>

namespace tovrel::proto {
namespace {

// UTF-8 encodings of the White_Space code points above U+007F.
constexpr std::array<std::string_view, 17> kWideSpaces{
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> kMoreSpaces{"\xE2\x81\x9F", "\xE3\x80\x80"};

// The range runs from 0x09 to 0x0D: tab, line feed, vertical tab, form feed and carriage return.
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Measures one character, not the whole run: for "\xC2\xA0 x" it gives 2, and 1 on the next call.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.front())) return 1;
  for (auto w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  for (auto w : kMoreSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (ascii_space(s.back())) return 1;
  for (auto w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  for (auto w : kMoreSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (std::size_t n = leading_space(text)) text.remove_prefix(n);
  while (std::size_t n = trailing_space(text)) text.remove_suffix(n);
  // Still a view into the caller's buffer; text made only of spaces ends up empty.
  return text;
}

}  // namespace tovrel::proto
