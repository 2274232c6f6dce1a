#pragma once
// The options every served endpoint (environment or model server) runs with.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tovrel::rpc {

struct ServeOptions {
  // The model server's limit of requests in flight per Join stream.
  std::optional<std::size_t> in_flight_limit;
  // The endpoint token callers must present; none accepts every caller. An
  // empty token is carried as none.
  std::optional<std::string> token;
  std::optional<std::chrono::nanoseconds> idle_timeout;
  std::optional<std::chrono::nanoseconds> drain_timeout;
  std::optional<std::chrono::nanoseconds> close_timeout;
  bool allow_remote_shutdown = false;

  bool operator==(const ServeOptions&) const = default;
};

}  // namespace tovrel::rpc
