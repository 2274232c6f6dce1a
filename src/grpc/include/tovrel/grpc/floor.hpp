#pragma once
// The workflow edition a session of environment, model and this runtime runs at.
#include <functional>
#include <span>
#include <string>

#include <tl/expected.hpp>

#include "tovrel/grpc/error.hpp"
#include "tovrel/proto/handshake.hpp"

namespace tovrel::rpc {

// The warning raised when this runtime holds a session below the edition that
// environment and model share.
struct FloorWarning {
  std::string message;
  std::string selected_workflow_edition;  // the session's edition
  std::string desired_workflow_edition;   // the environment-and-model edition
};
using FloorWarningSink = std::function<void(const FloorWarning&)>;

inline constexpr std::string_view kFloorLogTarget = "tovrel_grpc::floor";

// Settles the session floor from the environment's and the model's edition
// lists and this runtime's own. No common edition: Protocol HandshakeFailed.
// A limiting runtime is reported once through `warn` (when empty, as a WARN
// event of the process logger with target tovrel_grpc::floor).
tl::expected<proto::SessionFloor, Error> env_floor(std::span<const std::string> env,
                                                   std::span<const std::string> model,
                                                   const FloorWarningSink& warn = {});

}  // namespace tovrel::rpc
