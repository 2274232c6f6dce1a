#pragma once
// The process logger of a test binary, capturing every line for the tests to inspect.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrel/log/log.hpp"

namespace tovrel::test_support {

class LogCapture {
 public:
  /// The capture; the first call installs the process logger with `filter` (a logger is
  /// installed once per process, so later filters are ignored).
  static LogCapture& get(std::string_view filter = "debug") {
    static LogCapture* capture = [filter] {
      auto* c = new LogCapture();  // lives as long as the process logger
      log::Config config;
      config.filter = *log::Filter::parse(filter);
      config.ansi = false;
      config.sink = [c](std::string_view line) {
        std::lock_guard g(c->mutex_);
        c->lines_.emplace_back(line);
      };
      log::install(std::move(config));
      return c;
    }();
    return *capture;
  }

  void clear() {
    std::lock_guard g(mutex_);
    lines_.clear();
  }
  /// Lines holding `needle`.
  std::size_t count(std::string_view needle) const {
    std::lock_guard g(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard g(mutex_);
    return lines_;
  }
  /// The lines so far, leaving none.
  std::vector<std::string> take() {
    std::lock_guard g(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace tovrel::test_support
