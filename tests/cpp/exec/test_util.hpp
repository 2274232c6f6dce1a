#pragma once
// Helpers for the concurrency tests: bounded polling instead of sleeps.

#include <chrono>
#include <thread>

#include "support/eventually.hpp"

namespace tovrel::exec::testing {

using namespace std::chrono_literals;

using ::tovrel::test_support::eventually;

inline std::chrono::milliseconds elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since);
}

}  // namespace tovrel::exec::testing
