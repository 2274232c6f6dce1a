/*
 * Decides whether a session spec can be run and hands out its observation and action spaces.
 * validate tests the fields in a fixed order and returns the text of the first failure, or nullopt
 * when all tests pass; later tests lean on earlier ones. The two accessors do not need a validated
 * spec, as they fall back to one shared empty space.
 */
#include "tovrel/runtime/spec.hpp"

#include <fmt/format.h>

#include "tovrel/proto/handshake.hpp"
#include "tovrel/proto/text.hpp"
#include "tovrel/runtime/error.hpp"

namespace tovrel::runtime {

namespace {

// A string of nothing but whitespace counts as empty.
bool blank(const std::string& s) { return proto::trim_whitespace(s).empty(); }

// Because the object outlives static destruction, references to it hold even while the process
// exits.
const pb::spaces::SpaceSpec& empty_space_spec() {
  // Made once, never freed.
  static const auto* spec = new pb::spaces::SpaceSpec();
  return *spec;
}

// Builds the bracketed, comma-separated list for the error message; with no editions it gives [].
std::string editions_list() {
  std::string out = "[";
  bool first = true;
  for (const std::string& e : proto::supported_workflow_editions()) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(e);
  }
  return out + "]";
}

}  // namespace

std::optional<std::string> validate(const RuntimeSessionSpec& spec) {
  if (blank(spec.session_id)) return "runtime session_id must not be empty";
  if (blank(spec.env_id)) return "runtime env_id must not be empty";
  if (blank(spec.env_component_id)) return "runtime env_component_id must not be empty";
  if (blank(spec.model_component_id)) return "runtime model_component_id must not be empty";
  if (spec.num_envs == 0) return "runtime num_envs must be greater than zero";
  const auto& contract = spec.env_contract;
  // has_spec is tested first, and the action space test below relies on it having passed.
  if (!contract.has_spec() || !contract.spec().has_observation_space()) {
    return "runtime env_contract is missing observation_space";
  }
  if (!contract.spec().has_action_space()) return "runtime env_contract is missing action_space";
  // An unset limit means no limit, so a zero is refused rather than read as unlimited.
  if (spec.max_episodes && *spec.max_episodes == 0) {
    return "runtime max_episodes must be greater than zero when set";
  }
  if (spec.max_episode_steps && *spec.max_episode_steps <= 0) {
    return "runtime max_episode_steps must be greater than zero when set";
  }
  // Only a limit at or below zero is refused: NaN and +infinity pass and never truncate.
  if (spec.max_episode_seconds && *spec.max_episode_seconds <= 0.0) {
    return "runtime max_episode_seconds must be greater than zero when set";
  }
  // Kept as an int because the wire can carry a number that the enum does not name.
  const int mode = static_cast<int>(contract.autoreset_mode());
  // Unspecified is treated like disabled. Every other number, even an unknown one, counts as the
  // env resetting itself until the mode tests further down.
  const bool runtime_resets =
      mode == pb::core::AUTORESET_MODE_UNSPECIFIED || mode == pb::core::AUTORESET_MODE_DISABLED;
  if (!runtime_resets) {
    if (!spec.episode_seeds.empty()) {
      return "episode_seeds requires an env with autoreset disabled: under NEXT_STEP autoreset "
             "the env seeds its own episode rolls, so explicit per-episode seeds cannot apply";
    }
    // A base of 0 passes, since begin_reset treats it the same as an unset one.
    if (spec.trial_index_base && *spec.trial_index_base != 0) {
      return "trial_index_base requires an env with autoreset disabled: under NEXT_STEP "
             "autoreset the env restarts its own lanes, so the runtime has no reset on which to "
             "deliver a trial ordinal";
    }
    // Presence alone is refused here; the values were checked above.
    if (spec.max_episode_steps || spec.max_episode_seconds) {
      return "max_episode_steps / max_episode_seconds require an env with autoreset disabled: "
             "under NEXT_STEP autoreset the env owns lane resets, so the runtime cannot truncate "
             "an episode";
    }
  }
  if (!proto::is_supported_edition(spec.workflow_edition)) {
    return fmt::format("runtime cannot drive workflow edition {}; this build implements {}",
                       debug_quote(spec.workflow_edition), editions_list());
  }
  // Numbers 0 to 3 are known; 4 or -1 ends here.
  if (mode < 0 || mode > 3) {
    return fmt::format(
        "unknown autoreset mode {} on the wire; this build supports UNSPECIFIED, NEXT_STEP, "
        "SAME_STEP, DISABLED only",
        mode);
  }
  if (mode == pb::core::AUTORESET_MODE_SAME_STEP) {
    return "SAME_STEP autoreset is reserved but not yet supported by the runtime; construct the "
           "env with NEXT_STEP or DISABLED autoreset";
  }
  // Four envs with autoreset disabled pass only with subset_step, where make_groups gives each
  // lane its own group to reset. Zero envs was refused earlier, so anything other than 1 means
  // several.
  if (runtime_resets && spec.num_envs != 1 && !spec.subset_step) {
    return "vectorized runtime sessions (num_envs > 1) require NEXT_STEP autoreset unless the env "
           "steps lanes individually (the `subset_step` capability); DISABLED autoreset needs "
           "per-lane reset, which a stock gymnasium vector env cannot do. Use NEXT_STEP "
           "autoreset, serve lanes, or run with num_envs == 1.";
  }
  return std::nullopt;
}

// The reference points into the caller's spec, which must outlive it; a temporary spec would leave
// it dangling.
const pb::spaces::SpaceSpec& observation_space_validated(const RuntimeSessionSpec& spec) {
  const auto& c = spec.env_contract;
  if (c.has_spec() && c.spec().has_observation_space()) return c.spec().observation_space();
  return empty_space_spec();
}

const pb::spaces::SpaceSpec& action_space_validated(const RuntimeSessionSpec& spec) {
  const auto& c = spec.env_contract;
  if (c.has_spec() && c.spec().has_action_space()) return c.spec().action_space();
  return empty_space_spec();
}

}  // namespace tovrel::runtime
