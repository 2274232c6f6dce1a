#pragma once
// The non-finite doubles the space tests build bounds and values from.

#include <limits>

namespace tovrel::test_support {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace tovrel::test_support
