#pragma once
// The viewer component's error type. The failures of the viewer's HTTP server
// and of the recorder are I/O errors: either the operating system's (with its
// error code) or one of the recorder's own texts (no code).
#include <string>
#include <system_error>

namespace tovrel::viewer {

/// An I/O error: the operating system's error code and text, or one of the
/// component's own texts (the "other" kind, with an empty code).
struct Error {
  std::error_code code;
  std::string message;

  /// The operating system's error for `err` (an errno value), with its text.
  static Error from_errno(int err);
  /// An error of the recorder's own, carrying `message`.
  static Error other(std::string message);

  /// True for the operating system's errors.
  bool is_os() const noexcept { return static_cast<bool>(code); }
  /// The display text.
  const std::string& to_string() const noexcept { return message; }
  bool operator==(const Error&) const = default;
};

}  // namespace tovrel::viewer
