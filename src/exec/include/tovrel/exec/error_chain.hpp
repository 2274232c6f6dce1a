#pragma once
// An error with the causes beneath it: the outermost message first, then each
// cause down to the innermost. A layer may be an operating-system I/O error
// (an errno code with its text), so that callers can tell a program that was
// not found apart from other failures.
//
//   auto out = exec::run_process(cmd);
//   if (!out) return tl::unexpected(exec::ErrorChain::io(out.error()).context("failed to run x"));

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tovrel::exec {

class ErrorChain {
 public:
  /// One layer: its message, and the I/O error code when the layer is an OS error.
  struct Layer {
    std::string message;
    std::optional<std::error_code> io;
    bool operator==(const Layer&) const = default;
  };

  /// A chain of one plain message.
  explicit ErrorChain(std::string message);
  /// A chain of one I/O layer; its message is the system's text for the code.
  static ErrorChain io(std::error_code code);
  /// A chain of one I/O layer with a message of its own.
  static ErrorChain io(std::error_code code, std::string message);

  /// Puts `message` above the current outermost layer.
  ErrorChain context(std::string message) &&;
  ErrorChain& add_context(std::string message);

  /// The outermost message alone.
  const std::string& message() const noexcept { return layers_.front().message; }
  /// Every message from the outermost down, joined by ": ".
  std::string full_text() const;
  /// Outermost first; never empty.
  const std::vector<Layer>& layers() const noexcept { return layers_; }
  /// The I/O code of the first I/O layer from the outside, if any.
  std::optional<std::error_code> first_io_error() const;
  /// True when the first I/O layer from the outside says the file was not found.
  bool first_io_is_not_found() const;

  bool operator==(const ErrorChain&) const = default;

 private:
  std::vector<Layer> layers_;
};

}  // namespace tovrel::exec
