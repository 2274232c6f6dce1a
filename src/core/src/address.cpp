#include "tovrel/core/address.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

tl::expected<void, Error> remove_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return {};

  auto cannot_verify = [&](int err) {
    return tl::unexpected(Error::server(
        fmt::format("cannot verify whether socket {} is stale: {}", path, rpc::IoError::from_errno(err).message)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return cannot_verify(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return cannot_verify(errno);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  int err = rc == 0 ? 0 : errno;
  ::close(fd);

  if (rc == 0)
    return tl::unexpected(
        Error::server(fmt::format("address already in use: a server is already listening on {}", path)));
  if (err == ENOENT) return {};
  if (err != ECONNREFUSED) return cannot_verify(err);
  if (::unlink(path.c_str()) != 0)
    return tl::unexpected(Error::server(
        fmt::format("failed to remove stale socket {}: {}", path, rpc::IoError::from_errno(errno).message)));
  return {};
}

}  // namespace tovrel::service
