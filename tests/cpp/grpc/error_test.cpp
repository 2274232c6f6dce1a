// Display texts of the gRPC layer's errors and the two conversions from what
// a peer sends (a failed status, an in-band error record).
#include <cerrno>

#include <gtest/gtest.h>

#include "tovrel/env/v1/env.pb.h"
#include "tovrel/grpc/error.hpp"
#include "tovrel/proto/pb.hpp"

namespace {

using namespace tovrel::rpc;
using namespace std::chrono_literals;
using TE = TransportError;
using PE = ProtocolError;

// Each row pairs an error with its exact text, where an outer category prefix is followed by the
// inner error's own words. The timeout rows use the compact duration form tested below, so 1500ms
// reads 1.5s, and an empty cancel message still leaves the colon and the space.
TEST(GrpcError, DisplayTexts) {
  // The ECONNREFUSED row expects the system's own wording for the errno, so that text depends on
  // the platform's message table.
  struct Case {
    Error error;
    std::string text;
  } cases[] = {
      {Error::transport(TE::Io{IoError::from_errno(ECONNREFUSED)}),
       "transport error: io error: Connection refused"},
      {Error::transport(TE::ConnectionClosed{}), "transport error: connection closed"},
      {Error::transport(TE::BindFailed{"b"}), "transport error: failed to bind: b"},
      {Error::transport(TE::ConnectFailed{"c"}), "transport error: failed to connect: c"},
      {Error::invalid_address("invalid token"), "transport error: invalid address: invalid token"},
      {Error::transport(TE::MessageTooLarge{300, 256}),
       "transport error: message too large: 300 > 256"},
      {Error::transport(TE::Unavailable{"down"}), "transport error: server unavailable: down"},
      {Error::transport(TE::Status{::grpc::StatusCode::FAILED_PRECONDITION, "f"}),
       "transport error: grpc status FailedPrecondition: f"},
      {Error::protocol(PE::EncodeError{"e"}), "protocol error: encode error: e"},
      {Error::protocol(PE::DecodeError{"bad tag"}), "protocol error: decode error: bad tag"},
      {Error::protocol(PE::OutOfRange{"o"}), "protocol error: out of range: o"},
      {Error::protocol(PE::LengthMismatch{"l"}), "protocol error: length mismatch: l"},
      {Error::handshake_failed("h"), "protocol error: handshake failed: h"},
      {Error::protocol(PE::UnexpectedMessage{"step", "reset"}),
       "protocol error: unexpected message: expected step, got reset"},
      {Error{EnvError::make(EnvErrorCode::Timeout, "step timed out after 100ms")},
       "environment error: [Timeout] step timed out after 100ms"},
      {Error{ModelError{ModelErrorCode::NotConfigured, "m", false, "hidden"}},
       "model error: [NotConfigured] m"},
      {Error{Error::Timeout{1500ms}}, "timeout after 1.5s"},
      {Error{Error::Timeout{300ms}}, "timeout after 300ms"},
      {Error{Error::Cancelled{"bye"}}, "cancelled: bye"},
      {Error{Error::Cancelled{""}}, "cancelled: "},
      {Error{ClientError::NotConnected}, "client error: not connected"},
      {Error{ClientError::NotHandshaked}, "client error: handshake not completed"},
  };
  // EXPECT_EQ does not stop the test, so one wrong text still lets the remaining rows be checked.
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

// The unit is the largest of ns, µs, ms and s that gives at least 1, and trailing zeros of the
// fraction are dropped: 1500ns is 1.5µs and 1000001ns is 1.000001ms. Seconds are the top unit, so
// an hour stays 3600s, and a negative duration is shown as 0ns.
TEST(GrpcError, DurationsInCompactForm) {
  struct Case {
    std::chrono::nanoseconds d;
    // The expected micro sign is spelled as its two UTF-8 bytes, so the test does not depend on
    // the encoding of the source file.
    std::string text;
  } cases[] = {
      {0ns, "0ns"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1000ns, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {300ms, "300ms"},
      {1000001ns, "1.000001ms"},
      {5s, "5s"},
      {1500ms, "1.5s"},
      {3600s, "3600s"},
      {1000000001ns, "1.000000001s"},
      {-5ns, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.text);
}

TEST(GrpcError, StatusCodeNames) {
  // Order matters here: the position in the array is the numeric gRPC status code, from 0 for Ok
  // to 16 for Unauthenticated.
  const char* names[] = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  for (int i = 0; i <= 16; ++i)
    EXPECT_EQ(status_code_name(static_cast<::grpc::StatusCode>(i)), names[i]);
}

// UNAVAILABLE, RESOURCE_EXHAUSTED and ABORTED all collapse into the same server-unavailable error,
// and CANCELLED leaves the transport category altogether. The other codes listed keep their name
// and message; even OK gets no special treatment if it is passed in.
TEST(GrpcError, StatusConversion) {
  using C = ::grpc::StatusCode;
  struct Case {
    C code;
    std::string message, text;
  } cases[] = {
      {C::CANCELLED, "bye", "cancelled: bye"},
      {C::UNAVAILABLE, "down", "transport error: server unavailable: down"},
      {C::RESOURCE_EXHAUSTED, "down", "transport error: server unavailable: down"},
      {C::ABORTED, "down", "transport error: server unavailable: down"},
      {C::NOT_FOUND, "gone", "transport error: grpc status NotFound: gone"},
      {C::OK, "x", "transport error: grpc status Ok: x"},
      {C::UNAUTHENTICATED, "invalid env token",
       "transport error: grpc status Unauthenticated: invalid env token"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_to_grpc_error(::grpc::Status(c.code, c.message)).to_string(), c.text);
  auto cancelled = status_to_grpc_error(::grpc::Status(C::CANCELLED, ""));
  // Checks the variant itself and not its text, so that callers can branch on cancellation even
  // when the peer sent no message.
  EXPECT_TRUE(std::holds_alternative<Error::Cancelled>(cancelled.kind));
}

TEST(GrpcError, WireRecordConversion) {
  // The wire side is a plain int so that rows can hold numbers with no meaning of their own, such
  // as 14 or -1. Those must come out as Unspecified instead of failing.
  struct Case {
    int wire;
    EnvErrorCode code;
  } cases[] = {
      {0, EnvErrorCode::Unspecified},   {1, EnvErrorCode::Timeout},
      {2, EnvErrorCode::InvalidAction}, {3, EnvErrorCode::NotReady},
      {4, EnvErrorCode::Busy},          {5, EnvErrorCode::Unsupported},
      {6, EnvErrorCode::Unspecified},   {7, EnvErrorCode::Unspecified},
      {9, EnvErrorCode::Unspecified},   {10, EnvErrorCode::Internal},
      {11, EnvErrorCode::Crashed},      {12, EnvErrorCode::Cancelled},
      {13, EnvErrorCode::Closed},       {14, EnvErrorCode::Unspecified},
      {-1, EnvErrorCode::Unspecified},
  };
  for (const auto& c : cases) {
    tovrel::pb::env::EnvError record;
    record.set_code(static_cast<tovrel::pb::env::EnvErrorCode>(c.wire));
    record.set_message("m");
    // Set on every row, including Internal and Crashed, for which EnvError::make would choose
    // false. A conversion that derived the flag from the code would fail on those rows.
    record.set_is_recoverable(true);
    // The record also carries an interrupted episode, which must not disturb the fields checked
    // below.
    record.add_interrupted_episodes()->set_episode_id("e");
    auto e = proto_error_to_env_error(record);
    EXPECT_EQ(e.code, c.code) << c.wire;
    // The other direction comes from the same table: each code goes back to its number.
    if (c.code != EnvErrorCode::Unspecified || c.wire == 0) {
      // Several numbers fall to Unspecified, and that code can go back to one number only. Wire 6
      // becomes Unspecified and would return as 0, so among the Unspecified rows just the one for
      // 0 is checked in this direction.
      EXPECT_EQ(static_cast<int>(to_proto(c.code)), c.wire);
    }
    EXPECT_TRUE(e.is_recoverable) << "taken as received, not from the code";
    EXPECT_EQ(e.message, "m");
    // No debug text was set on the record, so the optional must be empty, not hold an empty
    // string.
    EXPECT_FALSE(e.debug_info);
  }
  // The opposite case: debug text is present, while the message and the recoverable flag are left
  // at their protobuf defaults of empty and false.
  tovrel::pb::env::EnvError record;
  record.set_code(tovrel::pb::env::ENV_ERROR_CODE_INTERNAL);
  record.set_debug_info("trace");
  auto e = proto_error_to_env_error(record);
  EXPECT_EQ(e.debug_info, "trace");
  EXPECT_FALSE(e.is_recoverable);
  // An empty message leaves the bracketed code with its trailing space.
  EXPECT_EQ(e.to_string(), "[Internal] ");

  // An unlisted number loses its value on conversion: the text says Unspecified and shows no 7,
  // but the peer's message survives.
  tovrel::pb::env::EnvError seven;
  seven.set_code(static_cast<tovrel::pb::env::EnvErrorCode>(7));
  seven.set_is_recoverable(true);
  seven.set_message("odd");
  EXPECT_EQ(proto_error_to_env_error(seven).to_string(), "[Unspecified] odd");
}

// Here the flag comes from the code, as it does for errors made locally, unlike the received
// records above. The two lists split the codes into those a caller may recover from and those it
// may not.
TEST(GrpcError, RecoverabilityByCode) {
  for (auto code : {EnvErrorCode::Timeout, EnvErrorCode::InvalidAction, EnvErrorCode::NotReady,
                    EnvErrorCode::Busy, EnvErrorCode::Unsupported})
    EXPECT_TRUE(EnvError::make(code, "").is_recoverable) << code_name(code);
  for (auto code : {EnvErrorCode::Unspecified, EnvErrorCode::Internal, EnvErrorCode::Crashed,
                    EnvErrorCode::Cancelled, EnvErrorCode::Closed})
    EXPECT_FALSE(EnvError::make(code, "").is_recoverable) << code_name(code);
  EXPECT_FALSE(EnvError::make(EnvErrorCode::Timeout, "").debug_info);
}

// source_text() gives the next error down the chain, and nothing where the chain ends. For an I/O
// failure, Error yields the transport error's text, and the transport error in turn yields the
// bare system message.
TEST(GrpcError, SourcesAndDebugForms) {
  auto io = Error::transport(TE::Io{IoError::from_errno(EADDRINUSE)});
  EXPECT_EQ(io.source_text(), "io error: Address already in use");
  EXPECT_EQ(std::get<TransportError>(io.kind).source_text(), "Address already in use");
  // Pins Io as the first alternative of the transport variant; the next line does the same for the
  // transport category within Error. Reordering either variant breaks these checks.
  EXPECT_EQ(std::get<TransportError>(io.kind).kind.index(), 0u);
  EXPECT_FALSE(Error::invalid_address("x").kind.index() != 0);
  // An invalid address carries only its message, so although the outer Error has a transport error
  // beneath it, that one has no further source.
  EXPECT_FALSE(std::get<TransportError>(Error::invalid_address("x").kind).source_text());
  EXPECT_FALSE(Error{Error::Timeout{1s}}.source_text());
  // The source text lacks the "client error: " prefix, which is added by the outer Error.
  EXPECT_EQ(Error{ClientError::NotConnected}.source_text(), "not connected");

  // Strings in the debug form are quoted and escaped, so the input a"b gains a backslash before
  // its inner quote. The further backslashes here belong to the C++ literal.
  EXPECT_EQ(Error::invalid_address("a\"b").debug_string(), "Transport(InvalidAddress(\"a\\\"b\"))");
  EXPECT_EQ(Error{Error::Timeout{5s}}.debug_string(), "Timeout(5s)");
  // An absent debug_info prints as None, and the true comes from the default that make picks for
  // Busy.
  EXPECT_EQ(Error{EnvError::make(EnvErrorCode::Busy, "b")}.debug_string(),
            "Environment(EnvError { code: Busy, message: \"b\", is_recoverable: true, debug_info: "
            "None })");
}

}  // namespace
