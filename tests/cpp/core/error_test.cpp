// The core error type, its codes and the conversion from the gRPC layer.
#include <cerrno>

#include <gtest/gtest.h>

#include "tovrel/core/error.hpp"
#include "tovrel/core/serve_options.hpp"

namespace {

namespace tg = tovrel::rpc;
namespace service = tovrel::service;
using namespace std::chrono_literals;
using TE = tg::TransportError;

// Checks how failures of the gRPC layer become core errors, and how core errors are printed and
// joined. Tables of inputs go through from_grpc_error and are compared by their full text; further
// tests look into the resulting variant, since the text alone can hide a code or a duration. The
// remaining tests cover join_results, which merges the outcome of an operation with that of its
// close hook, and the conversion of serve options to the lifecycle's form.
TEST(CoreError, FromGrpcLayer) {
  // The prefix of the text shows the category chosen. Transport failures, cancellations and client
  // state errors become connection errors, except a failed bind, which is a server error; a
  // protocol error becomes internal. For an oversized message the text gives the size, then the
  // limit.
  struct Case {
    tg::Error in;
    std::string text;
  } cases[] = {
      {tg::Error::transport(TE::Io{tg::IoError::from_errno(EPIPE)}),
       "connection error: Broken pipe"},
      {tg::Error::transport(TE::ConnectionClosed{}), "connection error: connection closed"},
      {tg::Error::transport(TE::BindFailed{"port taken"}), "server error: port taken"},
      {tg::Error::transport(TE::ConnectFailed{"refused"}), "connection error: refused"},
      {tg::Error::invalid_address("x"), "invalid address: x"},
      {tg::Error::transport(TE::MessageTooLarge{300, 256}),
       "connection error: message too large: 300 > 256"},
      {tg::Error::transport(TE::Unavailable{"down"}), "connection error: down"},
      {tg::Error::transport(TE::Status{::grpc::StatusCode::INTERNAL, "boom"}),
       "connection error: Internal: boom"},
      {tg::Error::protocol(tg::ProtocolError::DecodeError{"bad tag"}),
       "internal error: decode error: bad tag"},
      {tg::Error{tg::EnvError{tg::EnvErrorCode::Unsupported, "no", true, "dbg"}},
       "environment error: [INTERNAL] no"},
      {tg::Error{tg::EnvError::make(tg::EnvErrorCode::Timeout, "step timed out after 100ms")},
       "environment error: [TIMEOUT] step timed out after 100ms"},
      {tg::Error{tg::ModelError{tg::ModelErrorCode::Busy, "busy now", true, "d"}},
       "model error: busy now"},
      {tg::Error{tg::Error::Timeout{5s}}, "timeout after 5s"},
      {tg::Error{tg::Error::Cancelled{"stop"}}, "connection error: stop"},
      {tg::Error{tg::ClientError::NotConnected}, "connection error: not connected"},
      {tg::Error{tg::ClientError::NotHandshaked}, "connection error: handshake not completed"},
  };
  // The printed input names the failing row, as all rows share one check.
  for (const auto& c : cases)
    EXPECT_EQ(service::from_grpc_error(c.in).to_string(), c.text) << c.in.to_string();

  auto address = service::from_grpc_error(tg::Error::invalid_address("x"));
  EXPECT_TRUE(std::holds_alternative<service::Error::Address>(address.kind));
  // One and a half seconds is used because rounding to whole seconds would change it.
  auto timeout = service::from_grpc_error(tg::Error{tg::Error::Timeout{1500ms}});
  EXPECT_EQ(std::get<service::Error::Timeout>(timeout.kind).duration, 1500ms);
  auto model =
      service::from_grpc_error(tg::Error{tg::ModelError{tg::ModelErrorCode::Busy, "m", true, {}}});
  // The expected value holds the message and the recoverable flag; the Busy code of the gRPC layer
  // does not appear in it.
  EXPECT_EQ(std::get<service::ModelError>(model.kind), (service::ModelError{"m", true}));
}

TEST(CoreError, EnvironmentCodes) {
  using C = service::ErrorCode;
  // Unsupported is the one code here without a display name of its own; it is shown as INTERNAL,
  // so the text cannot tell the two apart.
  struct Case {
    C code;
    const char* display;
  } cases[] = {
      {C::Unspecified, "UNSPECIFIED"},
      {C::Timeout, "TIMEOUT"},
      {C::InvalidAction, "INVALID_ACTION"},
      {C::NotReady, "NOT_READY"},
      {C::Busy, "BUSY"},
      {C::Unsupported, "INTERNAL"},
      {C::Internal, "INTERNAL"},
      {C::Crashed, "CRASHED"},
      {C::Cancelled, "CANCELLED"},
      {C::Closed, "CLOSED"},
  };
  for (const auto& c : cases) {
    // The same row is checked twice: through display_name and inside the text of a converted
    // error, so the two cannot drift apart.
    auto e = service::from_grpc_error(tg::Error{tg::EnvError{c.code, "m", true, "debug"}});
    EXPECT_EQ(service::display_name(c.code), c.display);
    EXPECT_EQ(e.to_string(), std::string("environment error: [") + c.display + "] m");
  }
  service::Error busy{service::EnvironmentError{C::Busy, "b", false, {}}};
  EXPECT_EQ(busy.debug_string(),
            "Environment(EnvironmentError { code: Busy, message: \"b\", is_recoverable: false })");
  // The debug form folds Unsupported into Internal as well, although the stored code stays
  // Unsupported.
  service::Error unsupported{service::EnvironmentError{C::Unsupported, "u", true, {}}};
  EXPECT_EQ(
      unsupported.debug_string(),
      "Environment(EnvironmentError { code: Internal, message: \"u\", is_recoverable: true })");
  EXPECT_EQ(service::Error::address("x").debug_string(), "Address(\"x\")");
}

// An environment failure reaches the core as the value the gRPC layer read
// from the wire: every code (Unsupported too), the flag and the debug text.
TEST(CoreError, AnEnvironmentFailurePassesWhole) {
  for (auto code :
       {tg::EnvErrorCode::Unsupported, tg::EnvErrorCode::NotReady, tg::EnvErrorCode::Crashed}) {
    const tg::EnvError sent{code, "no", true, "dbg"};
    auto e = service::from_grpc_error(tg::Error{sent});
    const auto* env = std::get_if<service::EnvironmentError>(&e.kind);
    ASSERT_NE(env, nullptr);
    // Compares the whole value because the printed text would show Unsupported as INTERNAL and
    // would not reveal a lost code.
    EXPECT_EQ(*env, sent);
  }
}

TEST(CoreError, JoinResults) {
  using service::Error;
  using R = tl::expected<void, Error>;
  // The two errors differ in kind and text, so each check below can tell which side came through.
  auto op_err = Error::connection("connection closed");
  auto hook_err = Error::internal("decode error: bad tag");
  EXPECT_TRUE(service::join_results(R{}, R{}, "model server failed"));
  // A single failure is returned unchanged, whichever side it came from; the label is not added to
  // it.
  EXPECT_EQ(service::join_results(R{tl::unexpect, op_err}, R{}, "l").error(), op_err);
  EXPECT_EQ(service::join_results(R{}, R{tl::unexpect, hook_err}, "l").error(), hook_err);
  // When both sides fail, neither error may vanish. The result is an internal error whose message
  // holds the label, the first error's text, then the close hook's text.
  auto both = service::join_results(R{tl::unexpect, op_err}, R{tl::unexpect, hook_err},
                                    "model server failed");
  EXPECT_EQ(both.error().to_string(),
            "internal error: model server failed: connection error: connection closed; close hook "
            "failed: "
            "internal error: decode error: bad tag");

  using V = tl::expected<int, Error>;
  // A value passes through when the close succeeds.
  EXPECT_EQ(service::join_results(V{7}, R{}, "local model run failed").value(), 7);
  // A failed close hook outweighs a good result: the 7 is dropped and the hook's error is
  // returned.
  EXPECT_EQ(service::join_results(V{7}, R{tl::unexpect, hook_err}, "l").error(), hook_err);
  auto both_v = service::join_results(V{tl::unexpect, op_err}, R{tl::unexpect, hook_err},
                                      "local model run failed");
  EXPECT_TRUE(both_v.error().to_string().starts_with("internal error: local model run failed: "));
}

TEST(CoreServeOptions, ConvertToLifecycle) {
  service::ServeOptions o;
  o.token = "";
  EXPECT_FALSE(service::to_lifecycle(o).token);
  o.token = "abc";
  o.idle_timeout = 2s;
  o.close_timeout = 1500ms;
  o.in_flight_limit = 8;
  o.allow_remote_shutdown = true;
  auto l = service::to_lifecycle(o);
  EXPECT_EQ(l.token, "abc");
  EXPECT_EQ(l.idle_timeout, std::chrono::nanoseconds(2s));
  // No drain time-out was set, so none may appear after the conversion.
  EXPECT_FALSE(l.drain_timeout);
  EXPECT_EQ(l.close_timeout, std::chrono::nanoseconds(1500ms));
  EXPECT_EQ(l.in_flight_limit, 8u);
  EXPECT_TRUE(l.allow_remote_shutdown);
  // Untouched options must convert to the lifecycle's own defaults; a default changed on one side
  // alone fails here.
  EXPECT_EQ(service::to_lifecycle(service::ServeOptions{}), (tg::ServeOptions{}));
}

}  // namespace
