#pragma once
// Running a port-less gRPC server on connections accepted from a listener the
// project bound itself, until its shutdown trigger fires, then draining it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/error.hpp"
#include "tovrel/grpc/lifecycle.hpp"

namespace grpc {
class Server;
class ServerBuilder;
}  // namespace grpc

namespace tovrel::rpc {

// A bound, listening socket. Destroying it closes the socket (never removes
// a socket file).
class Acceptor {
 public:
  virtual ~Acceptor() = default;
  // Waits up to `wait` for a connection; the accepted socket must be
  // non-blocking (TCP_NODELAY set on TCP). None when nothing arrived.
  virtual tl::expected<std::optional<int>, IoError> accept(std::chrono::milliseconds wait) = 0;
  // The listener's local address, when it can be read.
  virtual std::optional<BindTarget> local_addr() const = 0;
  // The socket file a Unix-domain listener bound, when it was recorded at
  // the bind.
  virtual std::optional<SocketFile> bound_file() const { return std::nullopt; }
};

namespace detail {

template <class L>
class ListenerAcceptor final : public Acceptor {
 public:
  explicit ListenerAcceptor(L listener) : listener_(std::move(listener)) {}
  tl::expected<std::optional<int>, IoError> accept(std::chrono::milliseconds wait) override {
    return listener_.accept(wait);
  }
  std::optional<BindTarget> local_addr() const override {
    auto addr = listener_.local_addr();
    if (!addr) return std::nullopt;
    return BindTarget(*addr);
  }
  std::optional<SocketFile> bound_file() const override {
    if constexpr (requires { listener_.bound_file(); }) {
      return listener_.bound_file();
    } else {
      return std::nullopt;
    }
  }

 private:
  L listener_;
};

}  // namespace detail

// Wraps a listener type with `accept(milliseconds) -> expected<optional<int>,
// IoError>` and `local_addr() -> expected<BindTarget, E>` (such as the core's
// BoundListener) as an Acceptor that owns it.
template <class L>
std::unique_ptr<Acceptor> make_acceptor(L listener) {
  return std::make_unique<detail::ListenerAcceptor<std::decay_t<L>>>(std::move(listener));
}

// Closes a listener that will not serve (any more) and, for a Unix-domain
// listener, removes its socket file when the path still names the file it
// bound (another server may have taken the path over since).
void release_listener(std::unique_ptr<Acceptor> acceptor);

// Settings every server of the system applies besides the service settings:
// keep-alive pings permitted without calls, at most one ping every 10 s
// without data, ping strikes off; the server itself pings every 30 s (also
// without data) and gives a client 10 s to answer. Also turns absl's lock-order
// graph off for the process (skip_mutex_deadlock_detection).
void apply_server_keepalive(::grpc::ServerBuilder& builder);

// For tests only: the ping interval and answer time of servers built from
// now on in this process.
void set_server_pings_for_testing(std::chrono::milliseconds every,
                                  std::chrono::milliseconds answer_within);

// Runs `server` (started without ports) on the connections `acceptor`
// accepts, on an accept thread named `accept_thread_name`, until `trigger`
// fires. Then, in this order: stops and joins the accept thread, closes the
// listener and, for a Unix-domain listener, removes its socket file when it
// is still the one that was bound (so connections made during the drain are
// refused at once), then shuts the server down (an unbounded drain without
// `drain_timeout`; otherwise calls still running when it has passed are
// cancelled). A fatal accept failure ends serving with that error
// (Transport Io), after the same stop sequence; the trigger is left as it is.
// Cancelling `hurry` once the trigger has fired ends the drain at once: the
// calls still running are cancelled, as when the drain time-out runs out.
//
// `calls_open` (optional) tells whether the service has a call in hand that is
// not over yet. Once the drain has begun and it has said no for
// kQuietBeforeCut, the connections still open are cut: what is left on them
// never became a call the service saw (a unary call whose request never came,
// which gRPC reads whole before anyone sees the call; a connection that never
// made a call, which gRPC would otherwise keep for many seconds), so it holds
// no drain.
tl::expected<void, Error> serve_until_shutdown(
    ::grpc::Server& server, std::unique_ptr<Acceptor> acceptor, const ShutdownTrigger& trigger,
    std::optional<std::chrono::nanoseconds> drain_timeout,
    std::string accept_thread_name = "tovrel-accept",
    std::optional<exec::CancellationToken> hurry = std::nullopt,
    std::function<bool()> calls_open = nullptr);

// How long a drain goes on after the service's last call ended before the
// connections still open are cut (time for the last answers to go out).
inline constexpr std::chrono::milliseconds kQuietBeforeCut{1000};

}  // namespace tovrel::rpc
