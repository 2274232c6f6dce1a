#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel/log/log.hpp"

#include "support/scoped_env.hpp"

namespace tovrel::log::testing {

using ::tovrel::test_support::ScopedEnv;

// Lines written by a logger, in order.
class Lines {
 public:
  void push(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  Sink sink() {
    return [this](std::string_view line) { push(line); };
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The lines of the process logger of tovrel_log_tests: it writes every level
// (except target "quiet", which is held at WARN), without colour.
Lines& captured();

// The part of a line after the time stamp and the level, without the newline:
// "2026-01-02T03:04:05.123456Z  INFO rest\n" gives "rest".
inline std::string body(const std::string& line) {
  constexpr std::size_t prefix = 27 + 7;
  if (line.size() < prefix) return line;
  std::string rest = line.substr(prefix);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  return rest;
}

}  // namespace tovrel::log::testing
