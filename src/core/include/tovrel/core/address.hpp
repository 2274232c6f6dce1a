#pragma once
// Connect addresses and the stale-socket check before a Unix listener binds.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "tovrel/core/error.hpp"

namespace tovrel::service {

struct ConnectAddress {
  struct Tcp {
    std::string display;  // tcp://host:port, or an http:// target as written (trimmed)
    bool operator==(const Tcp&) const = default;
  };
  struct Unix {
    std::string path;  // absolute
    bool operator==(const Unix&) const = default;
  };
  std::variant<Tcp, Unix> kind;

  // Parses like the environment client; every failure is Address.
  static tl::expected<ConnectAddress, Error> parse(std::string_view text);

  // The Tcp text as stored, or "unix://{path}". Parsing it again gives the
  // same address.
  std::string to_string() const;
  bool operator==(const ConnectAddress&) const = default;
};

// Why a socket file was left at a path a Unix-domain listener is about to bind.
struct StaleSocketError {
  enum class Kind : std::uint8_t {
    Listening,           // a server answers on it
    BoundByLiveProcess,  // a live process has bound it without listening
    CannotVerify,        // probing it failed
    CannotRemove,        // nothing answers, but unlinking it failed
  };
  Kind kind = Kind::Listening;
  std::string path;
  // The operating system's description of the failure (CannotVerify and
  // CannotRemove).
  std::string os_error;

  // "address already in use: a server is already listening on {path}", "address
  // already in use: a live process has bound a socket at {path}", "cannot verify
  // whether socket {path} is stale: {os_error}", "failed to remove stale socket
  // {path}: {os_error}".
  std::string message() const;
};

// Before a Unix-domain listener binds `path`: removes a socket file there only
// when nothing answers on it. A missing path and a path that is not a socket
// are left alone (success). A failure leaves the file as it was.
tl::expected<void, StaleSocketError> clear_stale_socket(const std::string& path);

// clear_stale_socket, its failure a Server error with the failure's message.
tl::expected<void, Error> remove_stale_socket(const std::string& path);

}  // namespace tovrel::service
