#pragma once
// Connect addresses and the stale-socket check before a Unix listener binds.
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

// Before a Unix-domain listener binds `path`: removes a socket file there only
// when nothing answers on it. A missing path and a path that is not a socket
// are left alone (success). Failures are Server errors and leave the file as
// it was.
tl::expected<void, Error> remove_stale_socket(const std::string& path);

}  // namespace tovrel::service
