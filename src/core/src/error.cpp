#include "tovrel/core/error.hpp"

namespace tovrel::service {
namespace {

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace

std::string_view display_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::Unspecified: return "UNSPECIFIED";
    case ErrorCode::Timeout: return "TIMEOUT";
    case ErrorCode::InvalidAction: return "INVALID_ACTION";
    case ErrorCode::NotReady: return "NOT_READY";
    case ErrorCode::Busy: return "BUSY";
    case ErrorCode::Internal: return "INTERNAL";
    case ErrorCode::Crashed: return "CRASHED";
    case ErrorCode::Cancelled: return "CANCELLED";
    case ErrorCode::Closed: return "CLOSED";
  }
  return "UNSPECIFIED";
}

std::string_view debug_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::Unspecified: return "Unspecified";
    case ErrorCode::Timeout: return "Timeout";
    case ErrorCode::InvalidAction: return "InvalidAction";
    case ErrorCode::NotReady: return "NotReady";
    case ErrorCode::Busy: return "Busy";
    case ErrorCode::Internal: return "Internal";
    case ErrorCode::Crashed: return "Crashed";
    case ErrorCode::Cancelled: return "Cancelled";
    case ErrorCode::Closed: return "Closed";
  }
  return "Unspecified";
}

std::string EnvironmentError::to_string() const { return fmt::format("[{}] {}", display_name(code), message); }

std::string EnvironmentError::debug_string() const {
  return fmt::format("EnvironmentError {{ code: {}, message: {}, is_recoverable: {} }}", debug_name(code),
                     rpc::debug_quote(message), is_recoverable);
}

std::string ModelError::debug_string() const {
  return fmt::format("ModelError {{ message: {}, is_recoverable: {} }}", rpc::debug_quote(message), is_recoverable);
}

std::string Error::to_string() const {
  return std::visit(overloaded{
                        [](const Address& e) { return fmt::format("invalid address: {}", e.message); },
                        [](const Connection& e) { return fmt::format("connection error: {}", e.message); },
                        [](const Timeout& e) {
                          return fmt::format("timeout after {}", rpc::format_duration(e.duration));
                        },
                        [](const EnvironmentError& e) { return fmt::format("environment error: {}", e.to_string()); },
                        [](const ModelError& e) { return fmt::format("model error: {}", e.to_string()); },
                        [](const Server& e) { return fmt::format("server error: {}", e.message); },
                        [](const Internal& e) { return fmt::format("internal error: {}", e.message); },
                    },
                    kind);
}

std::string Error::debug_string() const {
  using rpc::debug_quote;
  return std::visit(overloaded{
                        [](const Address& e) { return fmt::format("Address({})", debug_quote(e.message)); },
                        [](const Connection& e) { return fmt::format("Connection({})", debug_quote(e.message)); },
                        [](const Timeout& e) { return fmt::format("Timeout({})", rpc::format_duration(e.duration)); },
                        [](const EnvironmentError& e) { return fmt::format("Environment({})", e.debug_string()); },
                        [](const ModelError& e) { return fmt::format("Model({})", e.debug_string()); },
                        [](const Server& e) { return fmt::format("Server({})", debug_quote(e.message)); },
                        [](const Internal& e) { return fmt::format("Internal({})", debug_quote(e.message)); },
                    },
                    kind);
}

EnvironmentError from_grpc_env_error(rpc::EnvError error) {
  using G = rpc::EnvErrorCode;
  ErrorCode code = ErrorCode::Unspecified;
  switch (error.code) {
    case G::Unspecified: code = ErrorCode::Unspecified; break;
    case G::Timeout: code = ErrorCode::Timeout; break;
    case G::InvalidAction: code = ErrorCode::InvalidAction; break;
    case G::NotReady: code = ErrorCode::NotReady; break;
    case G::Busy: code = ErrorCode::Busy; break;
    case G::Unsupported: code = ErrorCode::Internal; break;
    case G::Internal: code = ErrorCode::Internal; break;
    case G::Crashed: code = ErrorCode::Crashed; break;
    case G::Cancelled: code = ErrorCode::Cancelled; break;
    case G::Closed: code = ErrorCode::Closed; break;
  }
  return EnvironmentError{code, std::move(error.message), error.is_recoverable};
}

Error from_grpc_error(rpc::Error error) {
  using TE = rpc::TransportError;
  return std::visit(
      overloaded{
          [](rpc::TransportError& t) -> Error {
            return std::visit(
                overloaded{
                    [](TE::Io& e) { return Error::connection(std::move(e.error.message)); },
                    [](TE::ConnectionClosed&) { return Error::connection("connection closed"); },
                    [](TE::BindFailed& e) { return Error::server(std::move(e.message)); },
                    [](TE::ConnectFailed& e) { return Error::connection(std::move(e.message)); },
                    [](TE::InvalidAddress& e) { return Error::address(std::move(e.message)); },
                    [](TE::MessageTooLarge& e) {
                      return Error::connection(fmt::format("message too large: {} > {}", e.size, e.max));
                    },
                    [](TE::Unavailable& e) { return Error::connection(std::move(e.message)); },
                    [](TE::Status& e) {
                      return Error::connection(fmt::format("{}: {}", rpc::status_code_name(e.code), e.message));
                    },
                },
                t.kind);
          },
          [](rpc::ProtocolError& p) -> Error { return Error::internal(p.to_string()); },
          [](rpc::EnvError& e) -> Error { return Error{from_grpc_env_error(std::move(e))}; },
          [](rpc::ModelError& m) -> Error { return Error{ModelError{std::move(m.message), m.is_recoverable}}; },
          [](rpc::Error::Timeout& t) -> Error { return Error{Error::Timeout{t.duration}}; },
          [](rpc::Error::Cancelled& c) -> Error { return Error::connection(std::move(c.message)); },
          [](rpc::ClientError& c) -> Error { return Error::connection(std::string(rpc::to_string(c))); },
      },
      error.kind);
}

tl::expected<void, Error> join_results(tl::expected<void, Error> operation, tl::expected<void, Error> cleanup,
                                       std::string_view label) {
  if (operation && cleanup) return {};
  if (!operation && cleanup) return operation;
  if (operation && !cleanup) return cleanup;
  return tl::unexpected(Error::internal(fmt::format("{}: {}; close hook failed: {}", label,
                                                    operation.error().to_string(), cleanup.error().to_string())));
}

}  // namespace tovrel::service
