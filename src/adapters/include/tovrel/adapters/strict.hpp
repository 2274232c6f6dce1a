#pragma once
// The strict gates: checks that turn the readers' leniency (unknown leaf
// kinds, undeclared keys, any text as a role) into refusals on request. Each
// returns the first finding as one message, or none.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel/adapters/action.hpp"
#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/model_spec.hpp"
#include "tovrel/adapters/node_path.hpp"

namespace tovrel::adapters {

enum class RolePolicy : std::uint8_t { Passthrough, Strict, Forbid };
// "passthrough", "strict", "forbid"; none for any other text.
std::optional<RolePolicy> role_policy_from_name(std::string_view name);

using Finding = std::optional<std::string>;

// A key beginning "x-" or "ext." is ignorable.
bool is_ignorable_key(std::string_view key);

Finding reject_unknowns_env(const EnvTags& tags);
Finding reject_unknowns_model(const ModelSpec& spec);
Finding reject_unsanctioned_roles_env(const EnvTags& tags, RolePolicy policy);
Finding reject_unsanctioned_roles_model(const ModelSpec& spec, RolePolicy policy);
Finding reject_unframed_roles_env(const EnvTags& tags, bool require_frames);
Finding reject_unframed_roles_model(const ModelSpec& spec, bool require_frames);

Finding walk_obs(const ObsNode& node, const NodePath& path, bool report_unknown_kinds);
Finding walk_input(const InputNode& node, const NodePath& path, bool report_unknown_kinds);
Finding reject_action(const std::vector<Actuator>& components);
Finding walk_obs_roles(const ObsNode& node, const NodePath& path, RolePolicy policy);
Finding walk_input_roles(const InputNode& node, const NodePath& path, RolePolicy policy);
Finding reject_action_roles(const std::vector<Actuator>& components, RolePolicy policy);
Finding walk_obs_frames(const ObsNode& node, const NodePath& path);
Finding walk_input_frames(const InputNode& node, const NodePath& path);
Finding reject_unframed_action(const std::vector<Actuator>& components);

Finding bare_field(const UnrecognizedFields& fields, const NodePath& path);
Finding bare_field_at(const UnrecognizedFields& fields, std::string_view location);
// "{tree} {path} declares unrecognized kind {kind}; ..."
std::string unknown_kind_msg(std::string_view tree, std::string_view kind, const NodePath& path);

}  // namespace tovrel::adapters
