#pragma once
// Display forms shared by the components' error texts.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovrel::base {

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

/// A text in double quotes with the escapes \" \\ \n \r \t \0 and \u{hex} for the other
/// control characters (below 0x20 and 0x7F); every other byte as it is.
inline std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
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
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tovrel::base
