#pragma once
// Endpoint texts: where a server binds, where a client connects, and the
// normalised session address handed to a model endpoint. Every failure is
// Transport InvalidAddress with a fixed text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "tovrel/grpc/error.hpp"

namespace tovrel::rpc {

struct TcpBind {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const TcpBind&) const = default;
};

struct UnixBind {
  std::string path;  // absolute
  bool operator==(const UnixBind&) const = default;
};

// The file a Unix-domain listener bound, as it was right after the bind: a
// server removes it at the end only while the path still names that file.
struct SocketFile {
  std::string path;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
};

// Held while a Unix socket path is claimed (a stale socket there checked and
// removed, the new one bound and listening) or given up (the server's own file
// removed): an advisory lock (flock) on the folder that holds the path, so
// that servers of several processes or threads never remove a socket that
// another one bound after they found the path stale. It waits for a bounded
// while; a folder that cannot be opened or locked in time is claimed without
// it, as before.
class SocketPathLock {
 public:
  explicit SocketPathLock(const std::string& socket_path);
  SocketPathLock(const SocketPathLock&) = delete;
  SocketPathLock& operator=(const SocketPathLock&) = delete;
  ~SocketPathLock();

 private:
  int fd_ = -1;
};

// What a server binds to.
using BindTarget = std::variant<TcpBind, UnixBind>;

// What an environment client connects to.
struct EnvConnectTarget {
  std::string endpoint_uri;                // the text the gRPC channel is built from
  std::string display;                     // the text shown as the client's address
  std::optional<std::string> socket_path;  // Unix-domain targets only
  bool operator==(const EnvConnectTarget&) const = default;
};

// An optional '+' and decimal digits, at most 65535. Failure text:
// "invalid {label} '{text}': {reason}".
tl::expected<std::uint16_t, Error> parse_port(std::string_view text, std::string_view label);

// An absolute path: unchanged when it begins with '/', else joined to the
// current directory.
tl::expected<std::string, Error> normalize_unix_path(std::string_view path);

// Refuses "https://..." and any other text with a "://" scheme.
tl::expected<void, Error> reject_nontcp_scheme(std::string_view text);

// Checks a host-and-port text split at its last ':'.
tl::expected<void, Error> validate_tcp_authority(std::string_view authority);

// "unix://PATH", "[tcp://][HOST:]PORT"; an empty host and localhost mean 127.0.0.1.
tl::expected<BindTarget, Error> parse_bind_target(std::string_view address);

// "unix://PATH", "tcp://HOST:PORT", "http://HOST:PORT" or "HOST:PORT".
tl::expected<EnvConnectTarget, Error> parse_env_connect_target(std::string_view address);

// "tcp://HOST:PORT" from "tcp://", "http://" or bare host and port.
tl::expected<std::string, Error> normalize_tcp_session_address(std::string_view address);

}  // namespace tovrel::rpc
