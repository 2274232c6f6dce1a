#include "tovrel/grpc/channel.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/support/sync.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/version_info.h>

#include "tovrel/env/v1/env.grpc.pb.h"
#include "tovrel/proto/pb.hpp"
#include "tovrel/proto/services.hpp"

// gRPC's socket mutator: the one way to set options on the sockets a channel
// opens. The channel argument that carries it is public
// (`ChannelArguments::SetSocketMutator`), but the header that defines the
// mutator (src/core/lib/iomgr/socket_mutator.h) is not installed; these are
// its declarations, as gRPC exports them (so its names, not ours).
static_assert(GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR >= 51,
              "the socket mutator below is declared as gRPC 1.51 defines it");
struct grpc_socket_mutator_vtable {  // NOLINT(readability-identifier-naming)
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  // Takes the socket with its use; unset, `mutate_fd` is called for client
  // connections (and listeners, which a client channel has none of).
  bool (*mutate_fd_2)(const void* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {  // NOLINT(readability-identifier-naming)
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator,
                              const grpc_socket_mutator_vtable* vtable);
grpc_socket_mutator* grpc_socket_mutator_ref(grpc_socket_mutator* mutator);

namespace tovrel::rpc {

namespace {

constexpr int kKeepAliveTimeMs = 30'000;
// TCP keep-alive: the first probe after a minute without traffic; the
// interval and the count of probes are the system's.
constexpr int kTcpKeepAliveIdleS = 60;
constexpr int kKeepAliveTimeoutMs = 10'000;
constexpr int kConnectTimeoutMs = 10'000;
constexpr auto kConnectLimit = std::chrono::milliseconds(kConnectTimeoutMs);
// How often a connect that can be cancelled looks at its cancellation.
constexpr auto kCancelSlice = std::chrono::milliseconds(100);

// Whether the channel still has no connection: a call that does not wait for
// the channel is refused then. The probe carries an empty environment
// handshake, which any server of ours refuses without effect (a model server
// does not know the method).
bool still_unconnected(const std::shared_ptr<::grpc::Channel>& channel,
                       std::chrono::milliseconds limit) {
  auto stub = pb::env::EnvService::NewStub(channel);
  ::grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + limit);
  pb::env::HandshakeResponse response;
  ::grpc::Status status = stub->Handshake(&context, pb::env::HandshakeRequest(), &response);
  return status.error_code() == ::grpc::StatusCode::UNAVAILABLE ||
         status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED;
}

// gRPC keeps whether a call's answer was trailers-only on the call itself;
// only the reactor base of the callback API reads it out.
struct TrailersOnlyProbe final : ::grpc::internal::ClientReactor {
  void OnDone(const ::grpc::Status&) override {}
};

// Switches TCP keep-alive on for a client connection over TCP; Unix-domain
// connections are left alone. A connection is never refused over it.
bool set_tcp_keepalive(int fd, grpc_socket_mutator*) {
  int domain = 0;
  socklen_t len = sizeof(domain);
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return true;
  if (domain != AF_INET && domain != AF_INET6) return true;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kTcpKeepAliveIdleS,
                     sizeof(kTcpKeepAliveIdleS));
  return true;
}
int compare_mutators(grpc_socket_mutator* a, grpc_socket_mutator* b) {
  return a == b ? 0 : (a < b ? -1 : 1);
}
void keep_mutator(grpc_socket_mutator*) {}  // the one mutator lives as long as the process

constexpr grpc_socket_mutator_vtable kKeepAliveVtable{set_tcp_keepalive, compare_mutators,
                                                      keep_mutator, nullptr};

// One mutator for every channel, so that channels to one endpoint still
// compare equal and may share their connection, as without it. Never freed.
grpc_socket_mutator* keepalive_mutator() {
  static grpc_socket_mutator* const mutator = [] {
    auto* m = new grpc_socket_mutator;
    grpc_socket_mutator_init(m, &kKeepAliveVtable);
    return m;
  }();
  return mutator;
}

}  // namespace

std::string channel_target(std::string_view endpoint_uri) {
  // gRPC reads the target as a URI: "?" and "#" would end its path, and
  // "%XX" be decoded, so that another endpoint than the one written were
  // dialled. Escaped, the resolver gets the text exactly as given.
  auto escaped = [](std::string_view text, std::string_view keep) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (plain || keep.find(c) != std::string_view::npos) {
        out.push_back(c);
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
    return out;
  };
  constexpr std::string_view kUnix = "unix:";
  if (endpoint_uri.starts_with(kUnix)) {
    // A path that begins with "//" names the same file as with one "/", but
    // after "unix:" gRPC reads it as an authority, here or where it reads
    // the resolved address back: one "/" is kept.
    std::string_view path = endpoint_uri.substr(kUnix.size());
    while (path.starts_with("//")) path.remove_prefix(1);
    return std::string(kUnix) + escaped(path, "-._~/");
  }
  constexpr std::string_view kHttp = "http://";
  if (endpoint_uri.starts_with(kHttp)) endpoint_uri.remove_prefix(kHttp.size());
  return "dns:///" + escaped(endpoint_uri, "-._~:[]");
}

void skip_mutex_deadlock_detection() {
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

void apply_client_channel_settings(::grpc::ChannelArguments& args) {
  skip_mutex_deadlock_detection();
  proto::apply_channel_settings(args);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepAliveTimeMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, kKeepAliveTimeoutMs);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The shortest time one connection attempt is given.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kConnectTimeoutMs);
  // Endpoints are dialled directly, whatever the proxy variables say.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // With gRPC's bandwidth-delay probe on (its default) the transport queues
  // its own initial window after this one, which replaces it: 4 MiB while
  // memory is plentiful, at most 32 MiB, less under memory pressure. A
  // stream's window then exceeds that by at most 1 MiB (what a waiting read
  // still lacks). This value holds only if the probe is switched off.
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 4 << 20);
  args.SetInt(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 1 << 20);
  // The arguments take over a reference of their own.
  args.SetSocketMutator(grpc_socket_mutator_ref(keepalive_mutator()));
}

std::shared_ptr<::grpc::Channel> make_client_channel(const std::string& target) {
  ::grpc::ChannelArguments args;
  apply_client_channel_settings(args);
  return ::grpc::CreateCustomChannel(target, ::grpc::InsecureChannelCredentials(), args);
}

tl::expected<void, Error> connect_eagerly(const std::shared_ptr<::grpc::Channel>& channel,
                                          const exec::CancellationToken* cancel) {
  const auto deadline = std::chrono::system_clock::now() + kConnectLimit;
  // Waits for the next state, in slices when a cancellation must be seen;
  // false when the connect limit passed first.
  auto next_state = [&](grpc_connectivity_state from) -> tl::expected<bool, Error> {
    for (;;) {
      if (cancel != nullptr && cancel->is_cancelled())
        return tl::unexpected(Error{Error::Cancelled{"cancelled while connecting"}});
      const auto until = cancel == nullptr
                             ? deadline
                             : std::min(deadline, std::chrono::system_clock::now() + kCancelSlice);
      if (channel->WaitForStateChange(from, until)) return true;
      if (until >= deadline) return false;
    }
  };
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    const bool failed = state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN;
    bool changed = false;
    if (!failed) {
      auto next = next_state(state);
      if (!next) return tl::unexpected(std::move(next.error()));
      changed = *next;
    }
    if (!changed) {
      if (!still_unconnected(
              channel, failed ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(100)))
        return {};
      return tl::unexpected(connect_failed());
    }
    state = channel->GetState(true);
  }
  return {};
}

Error connect_failed() {
  return Error::transport(TransportError::ConnectFailed{std::string(kConnectFailedText)});
}

bool refused_without_headers(::grpc::ClientContext& context) {
  TrailersOnlyProbe probe;
  return probe.InternalTrailersOnly(context.c_call());
}

}  // namespace tovrel::rpc
