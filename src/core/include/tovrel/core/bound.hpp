#pragma once
// Listening sockets bound by the project (gRPC is handed accepted sockets).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/core/error.hpp"
#include "tovrel/grpc/address.hpp"
#include "tovrel/grpc/error.hpp"

namespace tovrel::service {

// A bound, listening TCP or Unix-domain socket. Releasing it closes the
// socket; it never removes the socket file. The socket is non-blocking and
// close-on-exec; SO_REUSEADDR is set on TCP, SO_REUSEPORT never.
class BoundListener {
 public:
  // Binds host and port (port 0: the system chooses). A host name is
  // resolved; a bracketed IPv6 literal is accepted. Failures carry the
  // operating system's error text.
  static tl::expected<BoundListener, rpc::IoError> bind_tcp(std::string_view host,
                                                            std::uint16_t port);
  // Binds a Unix-domain socket at `path` (an existing file makes this fail;
  // see remove_stale_socket).
  static tl::expected<BoundListener, rpc::IoError> bind_unix(const std::string& path);
  static tl::expected<BoundListener, rpc::IoError> bind(const rpc::BindTarget& target);

  BoundListener(BoundListener&& other) noexcept;
  BoundListener& operator=(BoundListener&& other) noexcept;
  BoundListener(const BoundListener&) = delete;
  BoundListener& operator=(const BoundListener&) = delete;
  ~BoundListener();

  // TCP: the IP address in text (IPv6 without brackets) and the port the
  // system reports; Unix: the bound path.
  tl::expected<rpc::BindTarget, Error> local_addr() const;

  // Waits up to `wait` for a connection and accepts it as a non-blocking,
  // close-on-exec socket (TCP_NODELAY set on TCP). None when nothing arrived.
  // The caller owns the returned descriptor.
  tl::expected<std::optional<int>, rpc::IoError> accept(std::chrono::milliseconds wait) const;

  int fd() const { return fd_; }
  bool is_unix() const { return unix_; }
  // The bound path of a Unix listener (empty for TCP).
  const std::string& socket_path() const { return path_; }
  // The socket file a Unix listener bound, read right after the bind (none
  // for TCP, or when it could not be read).
  std::optional<rpc::SocketFile> bound_file() const { return file_; }

 private:
  BoundListener(int fd, bool is_unix, std::string path, std::optional<rpc::SocketFile> file = {})
      : fd_(fd), unix_(is_unix), path_(std::move(path)), file_(std::move(file)) {}
  int fd_ = -1;
  bool unix_ = false;
  std::string path_;
  std::optional<rpc::SocketFile> file_;
};

}  // namespace tovrel::service
