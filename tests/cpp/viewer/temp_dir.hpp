#pragma once
// The shared temporary folder of the tests, under the viewer tests' namespace.

#include "support/temp_dir.hpp"

namespace tovrel::viewer::testing {

using ::tovrel::test_support::TempDir;

}  // namespace tovrel::viewer::testing
