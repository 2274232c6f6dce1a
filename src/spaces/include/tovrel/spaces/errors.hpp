// Error types shared by specifications, values and environments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovrel::spaces {

/// An invalid specification, or a value that does not fit one. `path` says
/// where: "$" is the root, "$.key" a Dict child, "$[2]" a Tuple element.
/// Errors of the builders' own conversions carry the builder's kind as path
/// ("Box", "MultiDiscrete").
struct SpaceError {
  std::string path;
  std::string message;

  static SpaceError invalid(std::string_view path, std::string message) {
    return SpaceError{std::string(path), std::move(message)};
  }
  /// Display: "path: message".
  std::string to_string() const { return path + ": " + message; }

  friend bool operator==(const SpaceError&, const SpaceError&) = default;
};

/// The failure of an environment operation.
struct EnvRuntimeError {
  enum class Kind : std::uint8_t { InvalidSpace, InvalidValue, Runtime };
  Kind kind = Kind::Runtime;
  std::string message;

  static EnvRuntimeError invalid_space(std::string m) { return {Kind::InvalidSpace, std::move(m)}; }
  static EnvRuntimeError invalid_value(std::string m) { return {Kind::InvalidValue, std::move(m)}; }
  static EnvRuntimeError runtime(std::string m) { return {Kind::Runtime, std::move(m)}; }

  /// "invalid space: {}", "invalid value: {}", "runtime error: {}".
  std::string to_string() const;

  friend bool operator==(const EnvRuntimeError&, const EnvRuntimeError&) = default;
};

/// A wire autoreset code outside 0..3.
struct UnknownAutoresetMode {
  std::int32_t code = 0;
  /// "unknown autoreset mode {}".
  std::string to_string() const { return "unknown autoreset mode " + std::to_string(code); }
  friend bool operator==(const UnknownAutoresetMode&, const UnknownAutoresetMode&) = default;
};

}  // namespace tovrel::spaces
