#pragma once
// Text helpers of the sandbox: Unicode white space, trimming and debug quoting.

#include <string>
#include <string_view>

#include "tovrel/base/text.hpp"

namespace tovrel::sandbox {

/// True when `text` holds a character of the Unicode White_Space set.
bool contains_unicode_whitespace(std::string_view text);
/// `text` without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
using base::debug_quote;

}  // namespace tovrel::sandbox
