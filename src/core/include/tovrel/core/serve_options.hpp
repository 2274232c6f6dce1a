#pragma once
// What a served endpoint is configured with.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "tovrel/grpc/serve_options.hpp"

namespace tovrel::service {

struct ServeOptions {
  bool allow_remote_shutdown = false;
  std::optional<std::chrono::nanoseconds> idle_timeout;   // none: no limit
  std::optional<std::chrono::nanoseconds> drain_timeout;  // none: no limit
  std::optional<std::chrono::nanoseconds> close_timeout;  // none: no limit
  std::optional<std::string> token;                       // the Python classes never set it
  std::optional<std::size_t> in_flight_limit;  // the model server's bound per Join stream

  bool operator==(const ServeOptions&) const = default;
};

// Every field copied; a present but empty token becomes none.
rpc::ServeOptions to_lifecycle(ServeOptions options);

}  // namespace tovrel::service
