/*
 * Converts the service's serve options into the rpc layer's, field by field, consuming its
 * by-value argument.
 */
#include "tovrel/core/serve_options.hpp"

namespace tovrel::service {

rpc::ServeOptions to_lifecycle(ServeOptions options) {
  rpc::ServeOptions out;
  out.in_flight_limit = options.in_flight_limit;
  // A present but empty token counts as none, leaving out.token at its default.
  if (options.token && !options.token->empty()) out.token = std::move(options.token);
  out.idle_timeout = options.idle_timeout;
  out.drain_timeout = options.drain_timeout;
  out.close_timeout = options.close_timeout;
  out.allow_remote_shutdown = options.allow_remote_shutdown;
  return out;
}

}  // namespace tovrel::service
