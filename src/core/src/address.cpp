#include "tovrel/core/address.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "tovrel/grpc/address.hpp"

namespace tovrel::service {

tl::expected<ConnectAddress, Error> ConnectAddress::parse(std::string_view text) {
  auto target = rpc::parse_env_connect_target(text);
  if (!target) return tl::unexpected(from_grpc_error(std::move(target.error())));
  if (target->socket_path) return ConnectAddress{Unix{std::move(*target->socket_path)}};
  return ConnectAddress{Tcp{std::move(target->display)}};
}

std::string ConnectAddress::to_string() const {
  if (const auto* tcp = std::get_if<Tcp>(&kind)) return tcp->display;
  return "unix://" + std::get<Unix>(kind).path;
}

namespace {

// How long the probe of a socket waits for its connection.
constexpr int kProbeLimitMs = 200;

// Whether the kernel lists a Unix socket bound to `path` (Linux:
// /proc/net/unix, whose last column is the bound path). Unreadable: false.
bool bound_by_a_live_socket(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  if (!table) return false;
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string column, bound;
    for (int i = 0; i < 7 && (fields >> column); ++i) {
    }
    if (!(fields >> bound)) continue;
    if (bound == path || (!ec && bound == absolute)) return true;
  }
  return false;
}

}  // namespace

std::string StaleSocketError::message() const {
  switch (kind) {
    case Kind::Listening:
      return fmt::format("address already in use: a server is already listening on {}", path);
    case Kind::BoundByLiveProcess:
      return fmt::format("address already in use: a live process has bound a socket at {}", path);
    case Kind::CannotVerify:
      return fmt::format("cannot verify whether socket {} is stale: {}", path, os_error);
    case Kind::CannotRemove:
      return fmt::format("failed to remove stale socket {}: {}", path, os_error);
  }
  return {};
}

tl::expected<void, StaleSocketError> clear_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return {};

  auto failed = [&](StaleSocketError::Kind kind, int err = 0) {
    return tl::unexpected(StaleSocketError{
        kind, path, err == 0 ? std::string() : rpc::IoError::from_errno(err).message});
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path))
    return failed(StaleSocketError::Kind::CannotVerify, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  // Non-blocking: a live server whose accept queue is full does not answer
  // a blocking connect until it accepts; a full queue means alive.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed(StaleSocketError::Kind::CannotVerify, errno);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  int err = rc == 0 ? 0 : errno;
  if (err == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, kProbeLimitMs) > 0) {
      socklen_t len = sizeof(err);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      rc = err == 0 ? 0 : -1;
    } else {
      err = EAGAIN;  // no answer in time: the queue is full
    }
  }
  ::close(fd);

  if (rc == 0 || err == EAGAIN) return failed(StaleSocketError::Kind::Listening);
  if (err == ENOENT) return {};
  if (err != ECONNREFUSED) return failed(StaleSocketError::Kind::CannotVerify, err);
  // Refused: nothing listens. A socket that a live process has bound (and
  // does not listen on) is still listed by the kernel; only an unlisted one
  // is stale.
  if (bound_by_a_live_socket(path)) return failed(StaleSocketError::Kind::BoundByLiveProcess);
  // Gone already (another server removed it first): nothing stale is left.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return failed(StaleSocketError::Kind::CannotRemove, errno);
  return {};
}

tl::expected<void, Error> remove_stale_socket(const std::string& path) {
  return clear_stale_socket(path).map_error(
      [](const StaleSocketError& e) { return Error::server(e.message()); });
}

}  // namespace tovrel::service
