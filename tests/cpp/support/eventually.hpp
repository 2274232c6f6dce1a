#pragma once
// Waiting in tests for a condition that another thread brings about, with a limit.

#include <chrono>
#include <thread>

namespace tovrel::test_support {

/// Polls `pred` until it holds or `limit` passes; true when it held. For conditions that
/// nothing signals (a waiter count, a log line); wait on the event itself where there is one.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace tovrel::test_support
