#pragma once
// The core library's error type: every failure of the core's environment and
// model sides, with the variants the Python host maps to exceptions.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "tovrel/grpc/error.hpp"

namespace tovrel::service {

// An environment failure is one value from the environment to the Python
// boundary: the gRPC layer's `EnvError` (code, message, recoverable flag, debug
// text), which the core carries as it is. Only its display is the core's own:
// the code in upper case, "[{CODE}] {message}".
using ErrorCode = rpc::EnvErrorCode;
using EnvironmentError = rpc::EnvError;

// "UNSPECIFIED", "TIMEOUT", "INVALID_ACTION", ...; Unsupported, which has no
// name of its own in the core's texts, shows as "INTERNAL".
std::string_view display_name(ErrorCode code);
// "[{CODE}] {message}", the core's display of an environment failure.
std::string display(const EnvironmentError& error);

// Display: the message alone.
struct ModelError {
  std::string message;
  bool is_recoverable = false;

  std::string to_string() const { return message; }
  std::string debug_string() const;
  bool operator==(const ModelError&) const = default;
};

struct Error {
  struct Address {
    std::string message;
    bool operator==(const Address&) const = default;
  };
  struct Connection {
    std::string message;
    bool operator==(const Connection&) const = default;
  };
  struct Timeout {
    std::chrono::nanoseconds duration{0};
    bool operator==(const Timeout&) const = default;
  };
  struct Server {
    std::string message;
    bool operator==(const Server&) const = default;
  };
  struct Internal {
    std::string message;
    bool operator==(const Internal&) const = default;
  };
  using Kind =
      std::variant<Address, Connection, Timeout, EnvironmentError, ModelError, Server, Internal>;
  Kind kind;

  static Error address(std::string m) { return {Address{std::move(m)}}; }
  static Error connection(std::string m) { return {Connection{std::move(m)}}; }
  static Error server(std::string m) { return {Server{std::move(m)}}; }
  static Error internal(std::string m) { return {Internal{std::move(m)}}; }

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const Error&) const = default;
};

// Every core operation that calls the gRPC layer passes its failures through
// this: the gRPC layer's prefixes never reach core texts.
Error from_grpc_error(rpc::Error error);

// Merges an operation's outcome with that of the clean-up that followed it.
// Both failed: Internal "{label}: {operation error}; close hook failed: {clean-up error}".
tl::expected<void, Error> join_results(tl::expected<void, Error> operation,
                                       tl::expected<void, Error> cleanup, std::string_view label);

template <class T>
tl::expected<T, Error> join_results(tl::expected<T, Error> operation,
                                    tl::expected<void, Error> cleanup, std::string_view label) {
  if (operation && cleanup) return operation;
  if (!operation && cleanup) return operation;
  if (operation && !cleanup) return tl::unexpected(std::move(cleanup.error()));
  return tl::unexpected(
      Error::internal(fmt::format("{}: {}; close hook failed: {}", label,
                                  operation.error().to_string(), cleanup.error().to_string())));
}

}  // namespace tovrel::service
