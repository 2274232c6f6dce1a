/*
 * Settles which workflow edition a session runs at, given what the environment, the model and this
 * runtime support. env_floor hands the three lists to the negotiation and returns a handshake
 * error when they share no edition. When the runtime alone holds the session back, it still
 * succeeds but raises a warning, through the caller's sink if there is one and otherwise through
 * the log.
 */
#include "tovrel/grpc/floor.hpp"

#include <vector>

#include <fmt/format.h>

#include "tovrel/log/log.hpp"

namespace tovrel::rpc {
namespace {

// Prints the list in full, without a limit, and is used for the runtime's own editions; lists from
// peers go through peer_list.
std::string debug_list(std::span<const std::string> list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += debug_quote(list[i]);
  }
  return out + "]";
}

// A peer's editions, quoted as debug_list quotes them, up to a limit.
std::string peer_list(std::span<const std::string> list) {
  return "[" + proto::list_peer_editions(list, proto::EditionSpelling::Quoted) + "]";
}

void warn_to_log(const FloorWarning& w) {
  TOVREL_WARN(kFloorLogTarget, w.message,
              tovrel::log::kv("selected_workflow_edition", w.selected_workflow_edition),
              tovrel::log::kv("desired_workflow_edition", w.desired_workflow_edition));
}

}  // namespace

tl::expected<proto::SessionFloor, Error> env_floor(std::span<const std::string> env,
                                                   std::span<const std::string> model,
                                                   const FloorWarningSink& warn) {
  std::vector<std::string> runtime = proto::supported_workflow_editions();
  auto floor =
      proto::negotiate_session_floor(proto::SessionOffer{{env.begin(), env.end()}},
                                     proto::SessionOffer{{model.begin(), model.end()}}, runtime);
  if (!floor) {
    return tl::unexpected(Error::handshake_failed(
        fmt::format("no mutual workflow edition across env, model, and runtime: env={}, model={}, "
                    "runtime={}; the "
                    "runtime re-frames env<->model traffic, so a session can only run at an "
                    "edition all three support",
                    peer_list(env), peer_list(model), debug_list(runtime))));
  }
  // env_model is what the two peers could run at between themselves. If it differs from the
  // session's edition, the runtime is what lowered it.
  if (floor->session != floor->env_model) {
    FloorWarning w{
        fmt::format(
            "runtime is the limiting tier: env and model support workflow edition {} but "
            "this runtime caps the session to {} \xE2\x80\x94 upgrade the runtime to run at "
            "the newer edition",
            floor->env_model, floor->session),
        floor->session, floor->env_model};
    // An empty sink means the caller gave none, so the warning goes to the log.
    if (warn)
      warn(w);
    else
      warn_to_log(w);
  }
  return *floor;
}

}  // namespace tovrel::rpc
