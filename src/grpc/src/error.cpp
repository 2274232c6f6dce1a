/*
 * Turns the RPC layer's errors into text and translates codes, statuses and records between this
 * program and the wire. Errors are variants: to_string visits the held alternative and gives a
 * sentence for people, debug_string gives a structured form with quoted text, and Error adds its
 * own prefix around what the nested type returns. Environment and model codes go through two
 * constant tables checked at compile time, so name, enum value and wire number cannot drift apart.
 * Failures from gRPC, from a peer's record or from the executor are converted here first, and
 * is_recoverable then sorts the result by kind, code or stored flag.
 */
#include "tovrel/grpc/error.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "tovrel/base/overloaded.hpp"
#include "tovrel/env/v1/env.pb.h"
#include "tovrel/model/v1/model.pb.h"
#include "tovrel/proto/pb.hpp"

namespace tovrel::rpc {

using base::Overloaded;

// The position in kNames is the numeric gRPC code, 0 to 16, so the order of the names must not
// change. Code 14 gives "Unavailable", while a number past the table, such as 17, comes back as
// the text "17".
std::string status_code_name(::grpc::StatusCode code) {
  static constexpr std::array<const char*, 17> kNames{
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  int c = static_cast<int>(code);
  // The lower bound matters because a negative code cast to std::size_t would become a huge index.
  if (c >= 0 && c < static_cast<int>(kNames.size())) return kNames[static_cast<std::size_t>(c)];
  return std::to_string(c);
}

// Keeps the numeric code next to the platform's own text for it, so a caller can still test the
// code after the message has been formatted.
IoError IoError::from_errno(int err) {
  std::error_code ec(err, std::system_category());
  return IoError{ec, ec.message()};
}

// For failures without an errno: the error_code stays at its default, value 0, so the message is
// the sole information carried.
IoError IoError::other(std::string message) { return IoError{{}, std::move(message)}; }

// ---- TransportError

std::string TransportError::to_string() const {
  // There is no catch-all lambda here, so a new alternative in the variant stops the build until
  // it has been given a text.
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("io error: {}", e.error.message); },
          [](const ConnectionClosed&) { return std::string("connection closed"); },
          [](const BindFailed& e) { return fmt::format("failed to bind: {}", e.message); },
          [](const ConnectFailed& e) { return fmt::format("failed to connect: {}", e.message); },
          [](const InvalidAddress& e) { return fmt::format("invalid address: {}", e.message); },
          [](const MessageTooLarge& e) {
            return fmt::format("message too large: {} > {}", e.size, e.max);
          },
          [](const Unavailable& e) { return fmt::format("server unavailable: {}", e.message); },
          [](const Status& e) {
            return fmt::format("grpc status {}: {}", status_code_name(e.code), e.message);
          },
      },
      kind);
}

// Alternatives with a single text print as Name(text), those with several fields as Name { field:
// value }; the doubled braces in the format strings produce single ones. A size of 10 against a
// max of 4 prints as MessageTooLarge { size: 10, max: 4 }.
std::string TransportError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("Io({})", debug_quote(e.error.message)); },
          [](const ConnectionClosed&) { return std::string("ConnectionClosed"); },
          [](const BindFailed& e) { return fmt::format("BindFailed({})", debug_quote(e.message)); },
          [](const ConnectFailed& e) {
            return fmt::format("ConnectFailed({})", debug_quote(e.message));
          },
          [](const InvalidAddress& e) {
            return fmt::format("InvalidAddress({})", debug_quote(e.message));
          },
          [](const MessageTooLarge& e) {
            return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", e.size, e.max);
          },
          [](const Unavailable& e) {
            return fmt::format("Unavailable({})", debug_quote(e.message));
          },
          [](const Status& e) {
            return fmt::format("Status {{ code: {}, message: {} }}", status_code_name(e.code),
                               debug_quote(e.message));
          },
      },
      kind);
}

// Io is the one alternative that wraps another error, so it alone has a source. The inner message
// is returned without the "io error: " prefix that to_string adds.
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

// Follows the same two shapes as TransportError::debug_string. The two message names of
// UnexpectedMessage are quoted here, though to_string prints them bare.
std::string ProtocolError::debug_string() const {
  return std::visit(
      Overloaded{
          [](const EncodeError& e) {
            return fmt::format("EncodeError({})", debug_quote(e.message));
          },
          [](const DecodeError& e) {
            return fmt::format("DecodeError({})", debug_quote(e.message));
          },
          [](const OutOfRange& e) { return fmt::format("OutOfRange({})", debug_quote(e.message)); },
          [](const LengthMismatch& e) {
            return fmt::format("LengthMismatch({})", debug_quote(e.message));
          },
          [](const HandshakeFailed& e) {
            return fmt::format("HandshakeFailed({})", debug_quote(e.message));
          },
          [](const UnexpectedMessage& e) {
            return fmt::format("UnexpectedMessage {{ expected: {}, actual: {} }}",
                               debug_quote(e.expected), debug_quote(e.actual));
          },
      },
      kind);
}

// ---- EnvError and ModelError

namespace {

// One row per code, in enum order: the code, its name, its number on the wire. Every other
// direction (name of a code, wire number of a code, code of a wire number) reads this table.
struct EnvCodeRow {
  EnvErrorCode code;
  std::string_view name;
  // Not the same as the row's index: the wire numbers have gaps, so code and wire must not be cast
  // into each other.
  pb::env::EnvErrorCode wire;
};
// row_of indexes this table by the enum value, so a new code needs its row at exactly that
// position. The assertions below the tables refuse to compile a wrong order.
constexpr std::array<EnvCodeRow, 10> kEnvCodes{{
    {EnvErrorCode::Unspecified, "Unspecified", pb::env::ENV_ERROR_CODE_UNSPECIFIED},
    {EnvErrorCode::Timeout, "Timeout", pb::env::ENV_ERROR_CODE_TIMEOUT},
    {EnvErrorCode::InvalidAction, "InvalidAction", pb::env::ENV_ERROR_CODE_INVALID_ACTION},
    {EnvErrorCode::NotReady, "NotReady", pb::env::ENV_ERROR_CODE_NOT_READY},
    {EnvErrorCode::Busy, "Busy", pb::env::ENV_ERROR_CODE_BUSY},
    {EnvErrorCode::Unsupported, "Unsupported", pb::env::ENV_ERROR_CODE_UNSUPPORTED},
    {EnvErrorCode::Internal, "Internal", pb::env::ENV_ERROR_CODE_INTERNAL},
    {EnvErrorCode::Crashed, "Crashed", pb::env::ENV_ERROR_CODE_CRASHED},
    {EnvErrorCode::Cancelled, "Cancelled", pb::env::ENV_ERROR_CODE_CANCELLED},
    {EnvErrorCode::Closed, "Closed", pb::env::ENV_ERROR_CODE_CLOSED},
}};

// Same layout as EnvCodeRow but with the model's enums, whose values and wire numbers differ; a
// shared template reads both.
struct ModelCodeRow {
  ModelErrorCode code;
  std::string_view name;
  pb::model::ModelErrorCode wire;
};
constexpr std::array<ModelCodeRow, 8> kModelCodes{{
    {ModelErrorCode::Unspecified, "Unspecified", pb::model::MODEL_ERROR_CODE_UNSPECIFIED},
    {ModelErrorCode::InvalidRequest, "InvalidRequest", pb::model::MODEL_ERROR_CODE_INVALID_REQUEST},
    {ModelErrorCode::NotConfigured, "NotConfigured", pb::model::MODEL_ERROR_CODE_NOT_CONFIGURED},
    {ModelErrorCode::Busy, "Busy", pb::model::MODEL_ERROR_CODE_BUSY},
    {ModelErrorCode::Unsupported, "Unsupported", pb::model::MODEL_ERROR_CODE_UNSUPPORTED},
    {ModelErrorCode::Internal, "Internal", pb::model::MODEL_ERROR_CODE_INTERNAL},
    {ModelErrorCode::Cancelled, "Cancelled", pb::model::MODEL_ERROR_CODE_CANCELLED},
    {ModelErrorCode::Closed, "Closed", pb::model::MODEL_ERROR_CODE_CLOSED},
}};

// Each row sits at its code's index, and the table ends at the last code.
template <class Row, std::size_t N>
constexpr bool rows_in_enum_order(const std::array<Row, N>& rows) {
  // A row in the wrong place makes its code differ from i and ends the check. Rows missing at the
  // end would go unnoticed, which is why the assertions also test back().
  for (std::size_t i = 0; i < N; ++i)
    if (static_cast<std::size_t>(rows[i].code) != i) return false;
  return true;
}
// If Closed stops being the last code, this end marker has to move along with the table. Without a
// row, row_of would report the new code as Unspecified.
static_assert(rows_in_enum_order(kEnvCodes) && kEnvCodes.back().code == EnvErrorCode::Closed);
static_assert(rows_in_enum_order(kModelCodes) && kModelCodes.back().code == ModelErrorCode::Closed);
// The wire numbers the protocol fixes.
static_assert(kEnvCodes[static_cast<std::size_t>(EnvErrorCode::Unsupported)].wire == 5);
// Internal sits at index 6 but travels as 10, which shows why the table is needed.
static_assert(kEnvCodes[static_cast<std::size_t>(EnvErrorCode::Internal)].wire == 10);
static_assert(kEnvCodes[static_cast<std::size_t>(EnvErrorCode::Closed)].wire == 13);
// For the model, index 1 travels as 2, so even the low numbers do not match the enum values.
static_assert(kModelCodes[static_cast<std::size_t>(ModelErrorCode::InvalidRequest)].wire == 2);
static_assert(kModelCodes[static_cast<std::size_t>(ModelErrorCode::Closed)].wire == 13);

// Looks a code up by position in constant time. A value outside the table, including a negative
// one that wraps to a huge index, gets row 0, which is Unspecified in both tables.
template <class Row, std::size_t N, class Code>
const Row& row_of(const std::array<Row, N>& rows, Code code) {
  const auto i = static_cast<std::size_t>(code);
  return i < N ? rows[i] : rows[0];
}

}  // namespace

// The view points at a string literal in the table, so it stays valid for the whole run of the
// program.
std::string_view code_name(EnvErrorCode code) { return row_of(kEnvCodes, code).name; }

std::string_view code_name(ModelErrorCode code) { return row_of(kModelCodes, code).name; }

// Reverses env_error_code_from_proto for the codes in the table: Internal becomes 10, and 10
// becomes Internal again. A code outside the table is sent as unspecified.
pb::env::EnvErrorCode to_proto(EnvErrorCode code) { return row_of(kEnvCodes, code).wire; }

// Searches the rows instead of indexing them, because the wire numbers have gaps. It takes a plain
// int, so a number this program does not know can be passed in and comes out as Unspecified
// instead of an invalid enum value.
EnvErrorCode env_error_code_from_proto(int wire) {
  for (const auto& row : kEnvCodes)
    if (static_cast<int>(row.wire) == wire) return row.code;
  return EnvErrorCode::Unspecified;
}

// Same search over the model's table, and the two are not interchangeable: wire number 2 is
// InvalidRequest here, although index 2 of the table holds NotConfigured.
ModelErrorCode model_error_code_from_proto(int wire) {
  for (const auto& row : kModelCodes)
    if (static_cast<int>(row.wire) == wire) return row.code;
  return ModelErrorCode::Unspecified;
}

namespace {

// The shared layout behind the debug text of EnvError and ModelError. Absent debug info prints as
// None and present info as Some(...), so an empty but present text can be told from a missing one.
std::string debug_record(std::string_view name, std::string_view code, const std::string& message,
                         bool recoverable, const std::optional<std::string>& debug_info) {
  return fmt::format(
      "{} {{ code: {}, message: {}, is_recoverable: {}, debug_info: {} }}", name, code,
      debug_quote(message), recoverable,
      debug_info ? fmt::format("Some({})", debug_quote(*debug_info)) : std::string("None"));
}

}  // namespace

// The executor's message moves into an Io transport error without a system code. Such an error
// counts as not recoverable in is_recoverable.
Error from_exec_error(exec::Error error) {
  return Error::transport(TransportError::Io{IoError::other(std::move(error.message))});
}

// Environment and model errors carry their own flag, and a timeout always counts as recoverable.
// The generic lambda takes what has no lambda of its own, so a new alternative added to Error
// silently counts as not recoverable until it gets one.
bool Error::is_recoverable() const {
  return std::visit(Overloaded{
                        [](const EnvError& e) { return e.is_recoverable; },
                        [](const ModelError& e) { return e.is_recoverable; },
                        [](const Timeout&) { return true; },
                        [](const TransportError& t) {
                          // status_to_grpc_error also folds RESOURCE_EXHAUSTED and ABORTED into
                          // Unavailable, so those two are recoverable as well.
                          if (std::holds_alternative<TransportError::Unavailable>(t.kind))
                            return true;
                          // Among statuses that kept their gRPC code, an expired deadline is the
                          // one recoverable case; INTERNAL, for example, gives false.
                          if (const auto* s = std::get_if<TransportError::Status>(&t.kind))
                            return s->code == ::grpc::StatusCode::DEADLINE_EXCEEDED;
                          return false;
                        },
                        [](const auto&) { return false; },
                    },
                    kind);
}

// Derives the flag from the code for errors raised on this side. Busy gives true; Internal,
// Crashed, Cancelled, Closed and Unspecified give false. Errors read from a peer bypass this rule,
// see proto_error_to_env_error.
EnvError EnvError::make(EnvErrorCode code, std::string message) {
  bool recoverable = code == EnvErrorCode::Timeout || code == EnvErrorCode::InvalidAction ||
                     code == EnvErrorCode::NotReady || code == EnvErrorCode::Busy ||
                     code == EnvErrorCode::Unsupported;
  return EnvError{code, std::move(message), recoverable, std::nullopt};
}

// A Busy error with the message "try later" reads "[Busy] try later".
std::string EnvError::to_string() const { return fmt::format("[{}] {}", code_name(code), message); }

std::string EnvError::debug_string() const {
  return debug_record("EnvError", code_name(code), message, is_recoverable, debug_info);
}

std::string ModelError::to_string() const {
  return fmt::format("[{}] {}", code_name(code), message);
}

std::string ModelError::debug_string() const {
  return debug_record("ModelError", code_name(code), message, is_recoverable, debug_info);
}

// Any value other than NotConnected gets the handshake text, so a third enum value would need a
// branch here and in Error::debug_string.
std::string_view to_string(ClientError e) {
  return e == ClientError::NotConnected ? "not connected" : "handshake not completed";
}

// ---- Error

std::string Error::to_string() const {
  // Prefixes stack up from the outside in: an Io failure with the message "reset" reads "transport
  // error: io error: reset".
  return std::visit(
      Overloaded{
          [](const TransportError& e) { return fmt::format("transport error: {}", e.to_string()); },
          [](const ProtocolError& e) { return fmt::format("protocol error: {}", e.to_string()); },
          [](const EnvError& e) { return fmt::format("environment error: {}", e.to_string()); },
          [](const ModelError& e) { return fmt::format("model error: {}", e.to_string()); },
          [](const Timeout& e) {
            return fmt::format("timeout after {}", format_duration(e.duration));
          },
          [](const Cancelled& e) { return fmt::format("cancelled: {}", e.message); },
          [](const ClientError& e) {
            // The qualified name is needed: inside a member of Error, a plain to_string would find
            // the member function and hide the free one.
            return fmt::format("client error: {}", tovrel::rpc::to_string(e));
          },
      },
      kind);
}

// Wraps the nested debug text in the name of the outer kind, as in Transport(ConnectionClosed).
// The names Environment and Client differ from the C++ types EnvError and ClientError.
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
            return fmt::format("Client({})",
                               e == ClientError::NotConnected ? "NotConnected" : "NotHandshaked");
          },
      },
      kind);
}

// Goes one level down: a transport error yields its own text without the "transport error: "
// prefix. Timeout and Cancelled wrap no other error and give nullopt. The lambdas spell out their
// return type because std::visit needs the same one from each, and a bare std::nullopt would
// deduce another.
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

// Meant for failed statuses: OK has no case of its own and would come out as a Status error, so
// callers test ok() first or hold a status that is known to be an error.
Error status_to_grpc_error(const ::grpc::Status& status) {
  std::string message = status.error_message();
  switch (status.error_code()) {
    case ::grpc::StatusCode::CANCELLED:
      return Error{Error::Cancelled{std::move(message)}};
    // These three codes become one Unavailable error, which is_recoverable accepts. The original
    // code is dropped, leaving just the message.
    case ::grpc::StatusCode::RESOURCE_EXHAUSTED:
    case ::grpc::StatusCode::ABORTED:
    case ::grpc::StatusCode::UNAVAILABLE:
      return Error::transport(TransportError::Unavailable{std::move(message)});
    // Other codes are kept in the error, so is_recoverable can still recognise DEADLINE_EXCEEDED.
    default:
      return Error::transport(TransportError::Status{status.error_code(), std::move(message)});
  }
}

// Takes the recoverable flag as the peer sent it instead of deriving it as make does: a Busy
// record with the flag unset stays not recoverable. An unknown code turns into Unspecified, but
// its message and flag survive.
EnvError proto_error_to_env_error(const pb::env::EnvError& record) {
  const EnvErrorCode code = env_error_code_from_proto(static_cast<int>(record.code()));
  std::optional<std::string> debug;
  // Empty debug info in the record is read as absent, so it later prints as None.
  if (!record.debug_info().empty()) debug = record.debug_info();
  return EnvError{code, record.message(), record.is_recoverable(), std::move(debug)};
}

}  // namespace tovrel::rpc
