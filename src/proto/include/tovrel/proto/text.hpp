#pragma once
#include "tovrel/base/utf8.hpp"

namespace tovrel::proto {

// Removes Unicode white space from both ends of a UTF-8 text; bytes that are not valid UTF-8
// are never taken for white space.
using base::trim_whitespace;

}  // namespace tovrel::proto
