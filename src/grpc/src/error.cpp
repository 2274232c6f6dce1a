#include "tovrel/grpc/error.hpp"
#include "tovrel/proto/pb.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "tovrel/base/overloaded.hpp"

#include "tovrel/env/v1/env.pb.h"

namespace tovrel::rpc {

using base::Overloaded;

std::string status_code_name(::grpc::StatusCode code) {
  static constexpr std::array<const char*, 17> kNames{
      "Ok",       "Cancelled",          "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented",   "Internal", "Unavailable",    "DataLoss",         "Unauthenticated"};
  int c = static_cast<int>(code);
  if (c >= 0 && c < static_cast<int>(kNames.size())) return kNames[static_cast<std::size_t>(c)];
  return std::to_string(c);
}

IoError IoError::from_errno(int err) {
  std::error_code ec(err, std::system_category());
  return IoError{ec, ec.message()};
}

IoError IoError::other(std::string message) { return IoError{{}, std::move(message)}; }

// ---- TransportError

std::string TransportError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("io error: {}", e.error.message); },
          [](const ConnectionClosed&) { return std::string("connection closed"); },
          [](const BindFailed& e) { return fmt::format("failed to bind: {}", e.message); },
          [](const ConnectFailed& e) { return fmt::format("failed to connect: {}", e.message); },
          [](const InvalidAddress& e) { return fmt::format("invalid address: {}", e.message); },
          [](const MessageTooLarge& e) { return fmt::format("message too large: {} > {}", e.size, e.max); },
          [](const Unavailable& e) { return fmt::format("server unavailable: {}", e.message); },
          [](const Status& e) {
            return fmt::format("grpc status {}: {}", status_code_name(e.code), e.message);
          },
      },
      kind);
}

std::string TransportError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("Io({})", debug_quote(e.error.message)); },
          [](const ConnectionClosed&) { return std::string("ConnectionClosed"); },
          [](const BindFailed& e) { return fmt::format("BindFailed({})", debug_quote(e.message)); },
          [](const ConnectFailed& e) { return fmt::format("ConnectFailed({})", debug_quote(e.message)); },
          [](const InvalidAddress& e) { return fmt::format("InvalidAddress({})", debug_quote(e.message)); },
          [](const MessageTooLarge& e) {
            return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", e.size, e.max);
          },
          [](const Unavailable& e) { return fmt::format("Unavailable({})", debug_quote(e.message)); },
          [](const Status& e) {
            return fmt::format("Status {{ code: {}, message: {} }}", status_code_name(e.code),
                               debug_quote(e.message));
          },
      },
      kind);
}

std::optional<std::string> TransportError::source_text() const {
  if (const auto* io = std::get_if<Io>(&kind)) return io->error.message;
  return std::nullopt;
}

// ---- ProtocolError

std::string ProtocolError::to_string() const {
  return std::visit(
      Overloaded{
          [](const EncodeError& e) { return fmt::format("encode error: {}", e.message); },
          [](const DecodeError& e) { return fmt::format("decode error: {}", e.message); },
          [](const OutOfRange& e) { return fmt::format("out of range: {}", e.message); },
          [](const LengthMismatch& e) { return fmt::format("length mismatch: {}", e.message); },
          [](const HandshakeFailed& e) { return fmt::format("handshake failed: {}", e.message); },
          [](const UnexpectedMessage& e) {
            return fmt::format("unexpected message: expected {}, got {}", e.expected, e.actual);
          },
      },
      kind);
}

std::string ProtocolError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const EncodeError& e) { return fmt::format("EncodeError({})", debug_quote(e.message)); },
          [](const DecodeError& e) { return fmt::format("DecodeError({})", debug_quote(e.message)); },
          [](const OutOfRange& e) { return fmt::format("OutOfRange({})", debug_quote(e.message)); },
          [](const LengthMismatch& e) { return fmt::format("LengthMismatch({})", debug_quote(e.message)); },
          [](const HandshakeFailed& e) { return fmt::format("HandshakeFailed({})", debug_quote(e.message)); },
          [](const UnexpectedMessage& e) {
            return fmt::format("UnexpectedMessage {{ expected: {}, actual: {} }}", debug_quote(e.expected),
                               debug_quote(e.actual));
          },
      },
      kind);
}

// ---- EnvError and ModelError

std::string_view code_name(EnvErrorCode code) {
  switch (code) {
    case EnvErrorCode::Unspecified: return "Unspecified";
    case EnvErrorCode::Timeout: return "Timeout";
    case EnvErrorCode::InvalidAction: return "InvalidAction";
    case EnvErrorCode::NotReady: return "NotReady";
    case EnvErrorCode::Busy: return "Busy";
    case EnvErrorCode::Unsupported: return "Unsupported";
    case EnvErrorCode::Internal: return "Internal";
    case EnvErrorCode::Crashed: return "Crashed";
    case EnvErrorCode::Cancelled: return "Cancelled";
    case EnvErrorCode::Closed: return "Closed";
  }
  return "Unspecified";
}

std::string_view code_name(ModelErrorCode code) {
  switch (code) {
    case ModelErrorCode::Unspecified: return "Unspecified";
    case ModelErrorCode::InvalidRequest: return "InvalidRequest";
    case ModelErrorCode::NotConfigured: return "NotConfigured";
    case ModelErrorCode::Busy: return "Busy";
    case ModelErrorCode::Unsupported: return "Unsupported";
    case ModelErrorCode::Internal: return "Internal";
    case ModelErrorCode::Cancelled: return "Cancelled";
    case ModelErrorCode::Closed: return "Closed";
  }
  return "Unspecified";
}

namespace {

std::string debug_record(std::string_view name, std::string_view code, const std::string& message,
                         bool recoverable, const std::optional<std::string>& debug_info) {
  return fmt::format("{} {{ code: {}, message: {}, is_recoverable: {}, debug_info: {} }}", name, code,
                     debug_quote(message), recoverable,
                     debug_info ? fmt::format("Some({})", debug_quote(*debug_info)) : std::string("None"));
}

}  // namespace

EnvError EnvError::make(EnvErrorCode code, std::string message) {
  bool recoverable = code == EnvErrorCode::Timeout || code == EnvErrorCode::InvalidAction ||
                     code == EnvErrorCode::NotReady || code == EnvErrorCode::Busy ||
                     code == EnvErrorCode::Unsupported;
  return EnvError{code, std::move(message), recoverable, std::nullopt};
}

std::string EnvError::to_string() const { return fmt::format("[{}] {}", code_name(code), message); }

std::string EnvError::debug_string() const {
  return debug_record("EnvError", code_name(code), message, is_recoverable, debug_info);
}

std::string ModelError::to_string() const { return fmt::format("[{}] {}", code_name(code), message); }

std::string ModelError::debug_string() const {
  return debug_record("ModelError", code_name(code), message, is_recoverable, debug_info);
}

std::string_view to_string(ClientError e) {
  return e == ClientError::NotConnected ? "not connected" : "handshake not completed";
}

// ---- Error

std::string Error::to_string() const {
  return std::visit(
      Overloaded{
          [](const TransportError& e) { return fmt::format("transport error: {}", e.to_string()); },
          [](const ProtocolError& e) { return fmt::format("protocol error: {}", e.to_string()); },
          [](const EnvError& e) { return fmt::format("environment error: {}", e.to_string()); },
          [](const ModelError& e) { return fmt::format("model error: {}", e.to_string()); },
          [](const Timeout& e) { return fmt::format("timeout after {}", format_duration(e.duration)); },
          [](const Cancelled& e) { return fmt::format("cancelled: {}", e.message); },
          [](const ClientError& e) { return fmt::format("client error: {}", tovrel::rpc::to_string(e)); },
      },
      kind);
}

std::string Error::debug_string() const {
  return std::visit(
      Overloaded{
          [](const TransportError& e) { return fmt::format("Transport({})", e.debug_string()); },
          [](const ProtocolError& e) { return fmt::format("Protocol({})", e.debug_string()); },
          [](const EnvError& e) { return fmt::format("Environment({})", e.debug_string()); },
          [](const ModelError& e) { return fmt::format("Model({})", e.debug_string()); },
          [](const Timeout& e) { return fmt::format("Timeout({})", format_duration(e.duration)); },
          [](const Cancelled& e) { return fmt::format("Cancelled({})", debug_quote(e.message)); },
          [](const ClientError& e) {
            return fmt::format("Client({})", e == ClientError::NotConnected ? "NotConnected" : "NotHandshaked");
          },
      },
      kind);
}

std::optional<std::string> Error::source_text() const {
  return std::visit(
      Overloaded{
          [](const TransportError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const ProtocolError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const EnvError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const ModelError& e) -> std::optional<std::string> { return e.to_string(); },
          [](const Timeout&) -> std::optional<std::string> { return std::nullopt; },
          [](const Cancelled&) -> std::optional<std::string> { return std::nullopt; },
          [](const ClientError& e) -> std::optional<std::string> {
            return std::string(tovrel::rpc::to_string(e));
          },
      },
      kind);
}

Error status_to_grpc_error(const ::grpc::Status& status) {
  std::string message = status.error_message();
  switch (status.error_code()) {
    case ::grpc::StatusCode::CANCELLED:
      return Error{Error::Cancelled{std::move(message)}};
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
    case ::grpc::StatusCode::ABORTED:
    case ::grpc::StatusCode::UNAVAILABLE:
      return Error::transport(TransportError::Unavailable{std::move(message)});
    default:
      return Error::transport(TransportError::Status{status.error_code(), std::move(message)});
  }
}

EnvError proto_error_to_env_error(const pb::env::EnvError& record) {
  EnvErrorCode code = EnvErrorCode::Unspecified;
  switch (static_cast<int>(record.code())) {
    case 1: code = EnvErrorCode::Timeout; break;
    case 2: code = EnvErrorCode::InvalidAction; break;
    case 3: code = EnvErrorCode::NotReady; break;
    case 4: code = EnvErrorCode::Busy; break;
    case 5: code = EnvErrorCode::Unsupported; break;
    case 10: code = EnvErrorCode::Internal; break;
    case 11: code = EnvErrorCode::Crashed; break;
    case 12: code = EnvErrorCode::Cancelled; break;
    case 13: code = EnvErrorCode::Closed; break;
    default: break;
  }
  std::optional<std::string> debug;
  if (!record.debug_info().empty()) debug = record.debug_info();
  return EnvError{code, record.message(), record.is_recoverable(), std::move(debug)};
}

}  // namespace tovrel::rpc
