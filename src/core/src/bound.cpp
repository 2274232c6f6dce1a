/*
 * Turns a TCP host and port or a Unix socket path into a listening socket and owns its descriptor.
 * Both bind paths run socket, bind and listen in that order and close the descriptor themselves on
 * failure, so a BoundListener is built only around a socket that already listens. accept then
 * waits a bounded time for one connection and hands out a bare descriptor, which the caller must
 * close. Listening and accepted sockets alike are non-blocking and close-on-exec.
 */
#include "tovrel/core/bound.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tovrel::service {
namespace {

constexpr int kBacklog = 1024;

// Reads errno, so it must run before any call that can overwrite it; the failure paths below
// therefore take the error first and close the descriptor after.
rpc::IoError last_error() { return rpc::IoError::from_errno(errno); }

}  // namespace

tl::expected<BoundListener, rpc::IoError> BoundListener::bind_tcp(std::string_view host,
                                                                  std::uint16_t port) {
  std::string name(host);
  // getaddrinfo takes an IPv6 literal without brackets: "[::1]" becomes "::1".
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // With EAI_SYSTEM the real cause is in errno; the other codes have their text in gai_strerror.
    if (rc == EAI_SYSTEM) return tl::unexpected(last_error());
    return tl::unexpected(rpc::IoError::other(
        std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
  }

  // Addresses are tried in the resolver's order and the first that can listen wins. If all fail,
  // the error of the last attempt is returned; this initial text survives only an empty list.
  rpc::IoError error = rpc::IoError::other("could not resolve to any addresses");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      error = last_error();
      continue;
    }
    int one = 1;
    // SO_REUSEADDR has to be set before bind: it lets a restarted server take its port while old
    // connections still linger in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        ::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
      error = last_error();
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(found);
    return BoundListener(fd, false, {});
  }
  ::freeaddrinfo(found);
  return tl::unexpected(std::move(error));
}

tl::expected<BoundListener, rpc::IoError> BoundListener::bind_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison keeps one byte for the terminating zero, which the zeroed addr supplies: with a
  // 108-byte sun_path the longest accepted path has 107 bytes.
  if (path.empty() || path.size() >= sizeof(addr.sun_path))
    return tl::unexpected(rpc::IoError::from_errno(path.empty() ? EINVAL : ENAMETOOLONG));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return tl::unexpected(last_error());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(fd, kBacklog) != 0) {
    auto error = last_error();
    ::close(fd);
    return tl::unexpected(std::move(error));
  }
  // Device and inode identify the file at the path, which the path alone cannot do once another
  // socket replaces it. If lstat fails or finds something else, the listener is still returned,
  // without this record.
  std::optional<rpc::SocketFile> file;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
    file = rpc::SocketFile{path, static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino)};
  return BoundListener(fd, true, path, std::move(file));
}

tl::expected<BoundListener, rpc::IoError> BoundListener::bind(const rpc::BindTarget& target) {
  if (const auto* tcp = std::get_if<rpc::TcpBind>(&target)) return bind_tcp(tcp->host, tcp->port);
  return bind_unix(std::get<rpc::UnixBind>(target).path);
}

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
BoundListener::BoundListener(BoundListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      unix_(other.unix_),
      path_(std::move(other.path_)),
      file_(std::move(other.file_)) {}

BoundListener& BoundListener::operator=(BoundListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    unix_ = other.unix_;
    path_ = std::move(other.path_);
    file_ = std::move(other.file_);
  }
  return *this;
}

BoundListener::~BoundListener() {
  if (fd_ >= 0) ::close(fd_);
}

// For TCP the kernel is asked, not the bind request: after binding port 0 this yields the port
// actually assigned. A Unix listener returns its path as given.
tl::expected<rpc::BindTarget, Error> BoundListener::local_addr() const {
  if (unix_) return rpc::UnixBind{path_};
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return tl::unexpected(Error::server(last_error().message));
  char text[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    port = ntohs(in->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    port = ntohs(in6->sin6_port);
  } else {
    return tl::unexpected(Error::server(rpc::IoError::from_errno(EAFNOSUPPORT).message));
  }
  return rpc::TcpBind{text, port};
}

// An empty optional means no connection this time and the caller may simply call again; an error
// is a failure of polling, accepting or setting up the socket.
tl::expected<std::optional<int>, rpc::IoError> BoundListener::accept(
    std::chrono::milliseconds wait) const {
  pollfd p{fd_, POLLIN, 0};
  // A negative timeout would make poll wait forever, so it is raised to 0, which checks once and
  // returns.
  int ready = ::poll(&p, 1, static_cast<int>(wait.count() < 0 ? 0 : wait.count()));
  if (ready < 0) {
    if (errno == EINTR) return std::optional<int>{};
    return tl::unexpected(last_error());
  }
  if (ready == 0) return std::optional<int>{};
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
  // are requested again.
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    // The peer may have gone, or another thread took the connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR ||
        errno == EPROTO)
      return std::optional<int>{};
    return tl::unexpected(last_error());
  }
  // TCP_NODELAY sends small writes at once instead of holding them back to be merged; it does not
  // apply to Unix sockets.
  if (!unix_) {
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
      auto error = last_error();
      ::close(fd);
      return tl::unexpected(std::move(error));
    }
  }
  return std::optional<int>{fd};
}

}  // namespace tovrel::service
