/*
 * Renders floating-point numbers, shapes and text as strings for people to read. The two number
 * functions stack: one writes the plain digits, the other marks a whole number as a float. Text
 * quoting is left to the base library, with the local code point table passed in as an extra
 * escape test.
 */
#include "tovrel/spaces/text_format.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "tovrel/base/text.hpp"

namespace tovrel::spaces {

std::string fmt_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation writes no exponent, so extreme doubles are long: up to 309 digits before the
  // point, or under 330 characters near the smallest magnitudes. 400 bytes hold both, so r.ec is
  // not tested.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string fmt_f64(double v) {
  std::string s = fmt_number(v);
  // 3.0 arrives as "3" and leaves as "3.0", while "0.5", "NaN" and "-inf" stay unchanged.
  if (s.find('.') == std::string::npos && s.find('e') == std::string::npos &&
      s.find("NaN") == std::string::npos && s.find("inf") == std::string::npos)
    s += ".0";
  return s;
}

std::string fmt_shape(std::span<const std::int64_t> shape) {
  // A single dimension keeps a trailing comma, as in a Python tuple: {5} gives "(5,)" and {2, 3}
  // gives "(2, 3)".
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

namespace {
// Combining marks and the common non-printable format and separator characters, which
// show as escapes besides the controls. Not a full Unicode table; covers what appears in
// practice.
bool needs_unicode_escape(char32_t c) {
  struct R {
    char32_t lo, hi;
  };
  static constexpr R kRanges[] = {
      {0x00AD, 0x00AD},   {0x0300, 0x036F},    {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
      {0x061C, 0x061C},   {0x064B, 0x065F},    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x1AB0, 0x1AFF},
      {0x1DC0, 0x1DFF},   {0x180B, 0x180F},    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},
      {0x20D0, 0x20FF},   {0xFE00, 0xFE0F},    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
      {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF}, {0xE000, 0xF8FF},
  };
  for (const R& r : kRanges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}
}  // namespace

std::string quote_text(std::string_view text) {
  return base::debug_quote(text, {.also_escape = &needs_unicode_escape, .escape_invalid = true});
}

}  // namespace tovrel::spaces
