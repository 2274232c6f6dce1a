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
/// A text from outside (what docker, git or a container printed, the error docker reports for a
/// container) as the sandbox's errors quote it: bytes that are not UTF-8 as U+FFFD, controls and
/// bidirectional overrides as escapes, line feeds and tabs kept. The errors reach tracebacks,
/// which print them raw; the caller's own arguments they quote are shown as given.
std::string shown_output(std::string_view text);
using base::debug_quote;

}  // namespace tovrel::sandbox
