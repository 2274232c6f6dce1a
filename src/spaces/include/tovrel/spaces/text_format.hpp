// Number and text formatting shared by messages and the display of
// specifications.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tovrel::spaces {

/// Shortest decimal text that reads back as the same double, never in
/// exponent form: "0.5", "256", "-0", "100000000000000000000", "inf",
/// "-inf", "NaN".
std::string fmt_number(double v);

/// Like `fmt_number`, with ".0" appended to whole numbers: "1.0", "-0.0",
/// "0.5", "inf", "-inf", "NaN".
std::string fmt_f64(double v);

/// "()", "(3,)", "(2, 3)".
std::string fmt_shape(std::span<const std::int64_t> shape);

/// The text in double quotes with debug escapes (`base::debug_quote`): \" \\ \t \r \n \0,
/// other control characters, non-printable characters and combining marks as \u{hex}; bytes
/// that are not valid UTF-8 as \x{hex}. UTF-8 itself is `tovrel/base/utf8.hpp`.
std::string quote_text(std::string_view text);

}  // namespace tovrel::spaces
