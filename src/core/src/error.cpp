/*
 * Turns the service's errors into text and maps rpc errors onto them. An Error holds one
 * alternative of a variant, and two visitors render it: to_string gives a readable sentence, while
 * debug_string names the alternative and quotes its strings. Code names come from a table indexed
 * by the enum's numeric value. from_grpc_error consumes an rpc error and sorts it into those
 * alternatives, and join_results merges the outcome of an operation with that of its cleanup.
 */
#include "tovrel/core/error.hpp"

#include <array>

#include "tovrel/base/overloaded.hpp"

namespace tovrel::service {

using base::Overloaded;

namespace {

// The display name of each code, in enum order. Unsupported, the one code the core's texts
// have no name for, shows as Internal does.
struct CodeRow {
  ErrorCode code;
  std::string_view display;
  // Read by the debug string alone, which passes it to rpc::code_name, so Unsupported is replaced
  // by Internal there as well.
  ErrorCode shown_as;
};
// Row i must hold the code whose numeric value is i, because row_of uses the value as an index.
constexpr std::array<CodeRow, 10> kCodes{{
    {ErrorCode::Unspecified, "UNSPECIFIED", ErrorCode::Unspecified},
    {ErrorCode::Timeout, "TIMEOUT", ErrorCode::Timeout},
    {ErrorCode::InvalidAction, "INVALID_ACTION", ErrorCode::InvalidAction},
    {ErrorCode::NotReady, "NOT_READY", ErrorCode::NotReady},
    {ErrorCode::Busy, "BUSY", ErrorCode::Busy},
    {ErrorCode::Unsupported, "INTERNAL", ErrorCode::Internal},
    {ErrorCode::Internal, "INTERNAL", ErrorCode::Internal},
    {ErrorCode::Crashed, "CRASHED", ErrorCode::Crashed},
    {ErrorCode::Cancelled, "CANCELLED", ErrorCode::Cancelled},
    {ErrorCode::Closed, "CLOSED", ErrorCode::Closed},
}};

// Compares each row's code with its index at compile time. A swapped row, or a new enumerator
// placed before Closed without its own row, shifts the values and stops the build.
constexpr bool rows_in_enum_order() {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (static_cast<std::size_t>(kCodes[i].code) != i) return false;
  return kCodes.back().code == ErrorCode::Closed;
}
static_assert(rows_in_enum_order());

// A value outside the table, such as 10, gives the Unspecified row instead of reading past the
// end. A negative value becomes a huge index in the cast and ends there too.
const CodeRow& row_of(ErrorCode code) {
  const auto i = static_cast<std::size_t>(code);
  return i < kCodes.size() ? kCodes[i] : kCodes[0];
}

// The doubled braces are fmt's escape for literal ones. The message is quoted, so its own
// punctuation can't be mistaken for the field layout.
std::string environment_debug_string(const EnvironmentError& e) {
  return fmt::format("EnvironmentError {{ code: {}, message: {}, is_recoverable: {} }}",
                     rpc::code_name(row_of(e.code).shown_as), rpc::debug_quote(e.message),
                     e.is_recoverable);
}

}  // namespace

std::string_view display_name(ErrorCode code) { return row_of(code).display; }

// A Busy error with the message "retry" becomes "[BUSY] retry".
std::string display(const EnvironmentError& error) {
  return fmt::format("[{}] {}", display_name(error.code), error.message);
}

std::string ModelError::debug_string() const {
  return fmt::format("ModelError {{ message: {}, is_recoverable: {} }}", rpc::debug_quote(message),
                     is_recoverable);
}

// The visitor has no catch-all, so a new alternative of kind doesn't compile until it gets its
// text here and in debug_string.
std::string Error::to_string() const {
  return std::visit(
      Overloaded{
          [](const Address& e) { return fmt::format("invalid address: {}", e.message); },
          [](const Connection& e) { return fmt::format("connection error: {}", e.message); },
          [](const Timeout& e) {
            return fmt::format("timeout after {}", rpc::format_duration(e.duration));
          },
          [](const EnvironmentError& e) {
            // Nests the bracketed form, as in "environment error: [TIMEOUT] no reply".
            return fmt::format("environment error: {}", display(e));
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
            return fmt::format("Environment({})", environment_debug_string(e));
          },
          [](const ModelError& e) { return fmt::format("Model({})", e.debug_string()); },
          [](const Server& e) { return fmt::format("Server({})", debug_quote(e.message)); },
          [](const Internal& e) { return fmt::format("Internal({})", debug_quote(e.message)); },
      },
      kind);
}

// Takes the error by value and visits it through mutable references, so that messages can be moved
// out instead of copied.
Error from_grpc_error(rpc::Error error) {
  using TE = rpc::TransportError;
  return std::visit(
      Overloaded{
          [](rpc::TransportError& t) -> Error {
            // Most transport failures collapse into a connection error. A failed bind becomes a
            // server error and an invalid address an address error, so callers can still tell
            // those apart by kind.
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
                      // The status code survives only as its name at the front of the message; the
                      // resulting error has no field for it.
                      return Error::connection(
                          fmt::format("{}: {}", rpc::status_code_name(e.code), e.message));
                    },
                },
                t.kind);
          },
          [](rpc::ProtocolError& p) -> Error { return Error::internal(p.to_string()); },
          [](rpc::EnvError& e) -> Error { return Error{std::move(e)}; },
          [](rpc::ModelError& m) -> Error {
            // The recoverable flag is carried over, so a caller's decision to go on still rests on
            // what the model reported.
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

// A single failure is passed on unchanged and keeps its kind. When both fail, neither may hide the
// other, so they become one internal error holding both texts: label "run" gives "run: timeout
// after ...; close hook failed: ...". The original kinds are then readable only in the text.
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
