#include "tovrel/core/error.hpp"

#include <array>

#include "tovrel/base/overloaded.hpp"

namespace tovrel::service {

using base::Overloaded;

namespace {

// One row per code, in enum order: the code, its display and debug names and the gRPC
// layer's code of the same meaning. The gRPC layer's Unsupported has no core code of its own:
// it arrives as Internal.
struct CodeRow {
  ErrorCode code;
  std::string_view display;
  std::string_view debug;
  rpc::EnvErrorCode rpc;
};
constexpr std::array<CodeRow, 9> kCodes{{
    {ErrorCode::Unspecified, "UNSPECIFIED", "Unspecified", rpc::EnvErrorCode::Unspecified},
    {ErrorCode::Timeout, "TIMEOUT", "Timeout", rpc::EnvErrorCode::Timeout},
    {ErrorCode::InvalidAction, "INVALID_ACTION", "InvalidAction", rpc::EnvErrorCode::InvalidAction},
    {ErrorCode::NotReady, "NOT_READY", "NotReady", rpc::EnvErrorCode::NotReady},
    {ErrorCode::Busy, "BUSY", "Busy", rpc::EnvErrorCode::Busy},
    {ErrorCode::Internal, "INTERNAL", "Internal", rpc::EnvErrorCode::Internal},
    {ErrorCode::Crashed, "CRASHED", "Crashed", rpc::EnvErrorCode::Crashed},
    {ErrorCode::Cancelled, "CANCELLED", "Cancelled", rpc::EnvErrorCode::Cancelled},
    {ErrorCode::Closed, "CLOSED", "Closed", rpc::EnvErrorCode::Closed},
}};

constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (static_cast<std::size_t>(kCodes[i].code) != i) return false;
  return kCodes.back().code == ErrorCode::Closed;
}
static_assert(rows_in_enum_order());

const CodeRow& row_of(ErrorCode code) {
  const auto i = static_cast<std::size_t>(code);
  return i < kCodes.size() ? kCodes[i] : kCodes[0];
}

}  // namespace

std::string_view display_name(ErrorCode code) { return row_of(code).display; }

std::string_view debug_name(ErrorCode code) { return row_of(code).debug; }

std::string EnvironmentError::to_string() const {
  return fmt::format("[{}] {}", display_name(code), message);
}

std::string EnvironmentError::debug_string() const {
  return fmt::format("EnvironmentError {{ code: {}, message: {}, is_recoverable: {} }}",
                     debug_name(code), rpc::debug_quote(message), is_recoverable);
}

std::string ModelError::debug_string() const {
  return fmt::format("ModelError {{ message: {}, is_recoverable: {} }}", rpc::debug_quote(message),
                     is_recoverable);
}

std::string Error::to_string() const {
  return std::visit(
      Overloaded{
          [](const Address& e) { return fmt::format("invalid address: {}", e.message); },
          [](const Connection& e) { return fmt::format("connection error: {}", e.message); },
          [](const Timeout& e) {
            return fmt::format("timeout after {}", rpc::format_duration(e.duration));
          },
          [](const EnvironmentError& e) {
            return fmt::format("environment error: {}", e.to_string());
          },
          [](const ModelError& e) { return fmt::format("model error: {}", e.to_string()); },
          [](const Server& e) { return fmt::format("server error: {}", e.message); },
          [](const Internal& e) { return fmt::format("internal error: {}", e.message); },
      },
      kind);
}

std::string Error::debug_string() const {
  using rpc::debug_quote;
  return std::visit(
      Overloaded{
          [](const Address& e) { return fmt::format("Address({})", debug_quote(e.message)); },
          [](const Connection& e) { return fmt::format("Connection({})", debug_quote(e.message)); },
          [](const Timeout& e) {
            return fmt::format("Timeout({})", rpc::format_duration(e.duration));
          },
          [](const EnvironmentError& e) {
            return fmt::format("Environment({})", e.debug_string());
          },
          [](const ModelError& e) { return fmt::format("Model({})", e.debug_string()); },
          [](const Server& e) { return fmt::format("Server({})", debug_quote(e.message)); },
          [](const Internal& e) { return fmt::format("Internal({})", debug_quote(e.message)); },
      },
      kind);
}

EnvironmentError from_grpc_env_error(rpc::EnvError error) {
  ErrorCode code = ErrorCode::Internal;  // Unsupported, the one code without a row
  for (const auto& row : kCodes)
    if (row.rpc == error.code) code = row.code;
  return EnvironmentError{code, std::move(error.message), error.is_recoverable};
}

Error from_grpc_error(rpc::Error error) {
  using TE = rpc::TransportError;
  return std::visit(
      Overloaded{
          [](rpc::TransportError& t) -> Error {
            return std::visit(
                Overloaded{
                    [](TE::Io& e) { return Error::connection(std::move(e.error.message)); },
                    [](TE::ConnectionClosed&) { return Error::connection("connection closed"); },
                    [](TE::BindFailed& e) { return Error::server(std::move(e.message)); },
                    [](TE::ConnectFailed& e) { return Error::connection(std::move(e.message)); },
                    [](TE::InvalidAddress& e) { return Error::address(std::move(e.message)); },
                    [](TE::MessageTooLarge& e) {
                      return Error::connection(
                          fmt::format("message too large: {} > {}", e.size, e.max));
                    },
                    [](TE::Unavailable& e) { return Error::connection(std::move(e.message)); },
                    [](TE::Status& e) {
                      return Error::connection(
                          fmt::format("{}: {}", rpc::status_code_name(e.code), e.message));
                    },
                },
                t.kind);
          },
          [](rpc::ProtocolError& p) -> Error { return Error::internal(p.to_string()); },
          [](rpc::EnvError& e) -> Error { return Error{from_grpc_env_error(std::move(e))}; },
          [](rpc::ModelError& m) -> Error {
            return Error{ModelError{std::move(m.message), m.is_recoverable}};
          },
          [](rpc::Error::Timeout& t) -> Error { return Error{Error::Timeout{t.duration}}; },
          [](rpc::Error::Cancelled& c) -> Error { return Error::connection(std::move(c.message)); },
          [](rpc::ClientError& c) -> Error {
            return Error::connection(std::string(rpc::to_string(c)));
          },
      },
      error.kind);
}

tl::expected<void, Error> join_results(tl::expected<void, Error> operation,
                                       tl::expected<void, Error> cleanup, std::string_view label) {
  if (operation && cleanup) return {};
  if (!operation && cleanup) return operation;
  if (operation && !cleanup) return cleanup;
  return tl::unexpected(
      Error::internal(fmt::format("{}: {}; close hook failed: {}", label,
                                  operation.error().to_string(), cleanup.error().to_string())));
}

}  // namespace tovrel::service
