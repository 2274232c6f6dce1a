#pragma once

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel/log/log.hpp"

namespace tovrel::log::testing {

// Sets (or unsets, with nullptr) an environment variable for a scope and
// restores the previous state afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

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
