#pragma once
// The gRPC layer's error type: every fallible operation of the environment
// and model clients and servers, the wire codec, address parsing and server
// lifecycle reports one `Error`. `to_string()` is the display text.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <grpcpp/support/status.h>

#include "tovrel/base/text.hpp"
#include "tovrel/exec/errors.hpp"
#include "tovrel/proto/pb.hpp"

namespace tovrel::env::v1 {
class EnvError;
}

namespace tovrel::rpc {

using base::debug_quote;
using base::format_duration;

// CamelCase name of a gRPC status code ("Ok" ... "Unauthenticated"); an
// unknown code shows as its number.
std::string status_code_name(::grpc::StatusCode code);

// An operating-system I/O error: the error code when there is one and the
// display text (the system's text for that code, or a text of its own).
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from_errno(int err);
  static IoError other(std::string message);
  const std::string& to_string() const { return message; }
  bool operator==(const IoError&) const = default;
};

struct TransportError {
  struct Io {
    IoError error;
    bool operator==(const Io&) const = default;
  };
  struct ConnectionClosed {
    bool operator==(const ConnectionClosed&) const = default;
  };
  struct BindFailed {
    std::string message;
    bool operator==(const BindFailed&) const = default;
  };
  struct ConnectFailed {
    std::string message;
    bool operator==(const ConnectFailed&) const = default;
  };
  struct InvalidAddress {
    std::string message;
    bool operator==(const InvalidAddress&) const = default;
  };
  struct MessageTooLarge {
    std::uint64_t size = 0;
    std::uint64_t max = 0;
    bool operator==(const MessageTooLarge&) const = default;
  };
  struct Unavailable {
    std::string message;
    bool operator==(const Unavailable&) const = default;
  };
  struct Status {
    ::grpc::StatusCode code = ::grpc::StatusCode::OK;
    std::string message;
    bool operator==(const Status&) const = default;
  };
  using Kind = std::variant<Io, ConnectionClosed, BindFailed, ConnectFailed, InvalidAddress,
                            MessageTooLarge, Unavailable, Status>;
  Kind kind;

  std::string to_string() const;
  std::string debug_string() const;
  // Display text of the chained source error: only Io has one.
  std::optional<std::string> source_text() const;
  bool operator==(const TransportError&) const = default;
};

struct ProtocolError {
  struct EncodeError {
    std::string message;
    bool operator==(const EncodeError&) const = default;
  };
  struct DecodeError {
    std::string message;
    bool operator==(const DecodeError&) const = default;
  };
  struct OutOfRange {
    std::string message;
    bool operator==(const OutOfRange&) const = default;
  };
  struct LengthMismatch {
    std::string message;
    bool operator==(const LengthMismatch&) const = default;
  };
  struct HandshakeFailed {
    std::string message;
    bool operator==(const HandshakeFailed&) const = default;
  };
  struct UnexpectedMessage {
    std::string expected;
    std::string actual;
    bool operator==(const UnexpectedMessage&) const = default;
  };
  using Kind = std::variant<EncodeError, DecodeError, OutOfRange, LengthMismatch, HandshakeFailed,
                            UnexpectedMessage>;
  Kind kind;

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const ProtocolError&) const = default;
};

enum class EnvErrorCode : std::uint8_t {
  Unspecified,
  Timeout,
  InvalidAction,
  NotReady,
  Busy,
  Unsupported,
  Internal,
  Crashed,
  Cancelled,
  Closed,
};
std::string_view code_name(EnvErrorCode code);
// The code's number on the wire, and the code of a wire number (Unspecified for a number
// without a code).
pb::env::EnvErrorCode to_proto(EnvErrorCode code);
EnvErrorCode env_error_code_from_proto(int wire);

// The error of one environment operation. Display: "[{code}] {message}".
struct EnvError {
  EnvErrorCode code = EnvErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;
  std::optional<std::string> debug_info;

  // Recoverable exactly for Timeout, InvalidAction, NotReady, Busy and
  // Unsupported; no debug text.
  static EnvError make(EnvErrorCode code, std::string message);

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const EnvError&) const = default;
};

enum class ModelErrorCode : std::uint8_t {
  Unspecified,
  InvalidRequest,
  NotConfigured,
  Busy,
  Unsupported,
  Internal,
  Cancelled,
  Closed,
};
std::string_view code_name(ModelErrorCode code);
ModelErrorCode model_error_code_from_proto(int wire);

// The error of one model operation. Display: "[{code}] {message}".
struct ModelError {
  ModelErrorCode code = ModelErrorCode::Unspecified;
  std::string message;
  bool is_recoverable = false;
  std::optional<std::string> debug_info;

  std::string to_string() const;
  std::string debug_string() const;
  bool operator==(const ModelError&) const = default;
};

enum class ClientError : std::uint8_t { NotConnected, NotHandshaked };
std::string_view to_string(ClientError e);

struct Error {
  struct Timeout {
    std::chrono::nanoseconds duration{0};
    bool operator==(const Timeout&) const = default;
  };
  struct Cancelled {
    std::string message;
    bool operator==(const Cancelled&) const = default;
  };
  using Kind = std::variant<TransportError, ProtocolError, EnvError, ModelError, Timeout, Cancelled,
                            ClientError>;
  Kind kind;

  static Error transport(TransportError::Kind k) { return {TransportError{std::move(k)}}; }
  static Error protocol(ProtocolError::Kind k) { return {ProtocolError{std::move(k)}}; }
  static Error invalid_address(std::string message) {
    return transport(TransportError::InvalidAddress{std::move(message)});
  }
  static Error handshake_failed(std::string message) {
    return protocol(ProtocolError::HandshakeFailed{std::move(message)});
  }

  std::string to_string() const;
  std::string debug_string() const;
  // Display text of the chained source error (the detail error), if any.
  std::optional<std::string> source_text() const;
  // Whether the failed call may be retried: an environment or model error's
  // own flag; true for a time-out, for Transport Unavailable and for a
  // DEADLINE_EXCEEDED status; false otherwise.
  bool is_recoverable() const;
  bool operator==(const Error&) const = default;
};

// A failure of the platform layer (no thread, no runtime) as an Error:
// Transport Io with its text and no error code.
Error from_exec_error(exec::Error error);

// A failed gRPC status as an Error: CANCELLED becomes Cancelled;
// RESOURCE_EXHAUSTED, ABORTED and UNAVAILABLE become Transport Unavailable;
// every other code (OK included) Transport Status. The message is copied.
Error status_to_grpc_error(const ::grpc::Status& status);

// The in-band error record of a Join answer: codes 1-5 and 10-13 keep their
// meaning, every other number is Unspecified; message and is_recoverable are
// copied; an empty debug_info becomes none; interrupted episodes are dropped.
EnvError proto_error_to_env_error(const pb::env::EnvError& record);

}  // namespace tovrel::rpc
