#pragma once
// Helpers for the concurrency tests: bounded polling instead of sleeps.

#include <chrono>
#include <thread>

namespace tovrel::exec::testing {

using namespace std::chrono_literals;

// Polls pred until it holds or `limit` passes; true when it held.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline std::chrono::milliseconds elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
}

}  // namespace tovrel::exec::testing
