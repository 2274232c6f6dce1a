/*
 * Turns a runtime error into the one-line text shown to people. The error holds one of several
 * kinds, and a visitor with one lambda per kind formats that kind's own fields. Nothing is changed
 * or logged here.
 */
#include "tovrel/runtime/error.hpp"

#include <fmt/format.h>

#include "tovrel/base/overloaded.hpp"

namespace tovrel::runtime {

using base::Overloaded;

// There is no catch-all lambda, so a newly added kind needs its own text here before the visit
// compiles.
std::string RuntimeError::to_string() const {
  return std::visit(
      Overloaded{
          [](const InvalidSpec& e) {
            return fmt::format("invalid runtime session spec: {}", e.message);
          },
          [](const OperationTimeout& e) {
            // The duration is the limit carried by the error, not the time that actually elapsed.
            return fmt::format("{} timed out on route {} component {} at runtime step {} after {}",
                               e.operation, e.route, e.component, e.runtime_step,
                               format_duration(e.limit));
          },
          [](const RouteCancelled& e) {
            return fmt::format("route {} cancelled at runtime step {}: {}", e.route, e.runtime_step,
                               e.reason);
          },
          [](const EnvRpc& e) {
            // The hint is part of every such message, whatever the source text in e.message says.
            return fmt::format(
                "environment {} failed at runtime step {}: {}. If the source is 'transport error: "
                "connection closed', the environment server exited, crashed, or received SIGTERM "
                "before replying; inspect the environment container logs immediately before the "
                "runtime error timestamp",
                e.operation, e.runtime_step, e.message);
          },
          [](const ModelRpc& e) {
            return fmt::format("model endpoint {} request failed: {}", e.endpoint, e.message);
          },
          [](const MismatchedRouteIdentity& e) {
            return fmt::format(
                "model endpoint {} returned mismatched route identity for request {}", e.endpoint,
                e.request_id);
          },
          [](const Protocol& e) { return fmt::format("protocol error: {}", e.message); },
          [](const Hook& e) { return fmt::format("runtime hook failed: {}", e.error.message); },
      },
      kind);
}

}  // namespace tovrel::runtime
