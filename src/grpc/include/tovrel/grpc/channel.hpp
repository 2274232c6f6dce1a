#pragma once
/// What every client of ours does with its gRPC channel: the target text gRPC
/// understands, the channel settings, the eager connect and the check that a
/// streaming call was refused before the server sent its headers.
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/exec/cancel.hpp"
#include "tovrel/grpc/error.hpp"

namespace grpc {
class Channel;
class ChannelArguments;
class ClientContext;
}  // namespace grpc

namespace tovrel::rpc {

/// The channel target for an endpoint text: "http://host:port" and
/// "host:port" become "dns:///host:port", "unix:/path" stays, each with the
/// bytes a URI reads specially ("?", "#", "%", blanks, ...) percent-escaped,
/// so that gRPC dials the text as written.
std::string channel_target(std::string_view endpoint_uri);

/// Turns off, for the whole process, the lock-order graph that absl's Mutex
/// keeps when absl is built with assertions (Debian's is): gRPC's mutexes
/// would otherwise update that graph on every lock, on every call. A real
/// deadlock still hangs as it would; only the cycle report goes. Every client
/// channel and every server built here calls it; calling it again costs
/// nothing.
void skip_mutex_deadlock_detection();

/// 256 MiB messages both ways, HTTP/2 keep-alive pings every 30 s (also
/// without calls, unlimited without data) with a 10 s time-out, connection
/// attempts of up to 10 s, no proxy, and TCP keep-alive after 60 s idle on
/// TCP connections.
void apply_client_channel_settings(::grpc::ChannelArguments& args);

/// An insecure channel to `target` with the client settings.
std::shared_ptr<::grpc::Channel> make_client_channel(const std::string& target);

/// The text of every failed connect, whatever the cause (nothing listening,
/// host unreachable, the 10 s connect limit, a Unix socket missing or a path
/// too long for one): the cause itself is not kept.
inline constexpr std::string_view kConnectFailedText = "transport error";

/// Transport ConnectFailed with `kConnectFailedText`.
Error connect_failed();

/// Connects now rather than on the first call: returns once the channel is
/// ready, or fails with `connect_failed()` (at most 10 s). With `cancel`, its
/// cancellation ends the wait within 100 ms (Cancelled).
tl::expected<void, Error> connect_eagerly(const std::shared_ptr<::grpc::Channel>& channel,
                                          const exec::CancellationToken* cancel = nullptr);

/// Whether the call's answer was a status without headers (the server refused
/// the call). Meaningful once the initial metadata has been received. gRPC C++
/// has no public accessor for this: the answer comes from the callback API's
/// InternalTrailersOnly, the one use of an internal gRPC member in the project,
/// kept here and pinned by the ClientInternals test in env_client_peer_test.cpp.
bool refused_without_headers(::grpc::ClientContext& context);

}  // namespace tovrel::rpc
