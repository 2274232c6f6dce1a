#pragma once
// The byte sinks that command bodies write to.

#include <string>
#include <string_view>

#include "tovrel/cli/error.hpp"

namespace tovrel::cli {

class OutStream {
 public:
  virtual ~OutStream() = default;
  /// Writes all bytes or fails.
  virtual Result<> write(std::string_view bytes) = 0;
  virtual Result<> flush() = 0;
};

/// A stream that collects what is written (tests, and texts built before writing).
class StringStream final : public OutStream {
 public:
  Result<> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  Result<> flush() override { return {}; }
  std::string text;
};

}  // namespace tovrel::cli
