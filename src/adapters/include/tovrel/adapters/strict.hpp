#pragma once
// The strict gates: checks that turn the readers' leniency (unknown leaf
// kinds, undeclared keys, any text as a role) into refusals on request. Each
// fails with the first finding, or succeeds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel/adapters/action.hpp"
#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/error.hpp"
#include "tovrel/adapters/model_spec.hpp"
#include "tovrel/adapters/node_path.hpp"

namespace tovrel::adapters {

enum class RolePolicy : std::uint8_t { Passthrough, Strict, Forbid };
// "passthrough", "strict", "forbid"; none for any other text.
std::optional<RolePolicy> role_policy_from_name(std::string_view name);

// A key beginning "x-" or "ext." is ignorable.
bool is_ignorable_key(std::string_view key);

Result<void> reject_unknowns_env(const EnvTags& tags);
Result<void> reject_unknowns_model(const ModelSpec& spec);
Result<void> reject_unsanctioned_roles_env(const EnvTags& tags, RolePolicy policy);
Result<void> reject_unsanctioned_roles_model(const ModelSpec& spec, RolePolicy policy);
Result<void> reject_unframed_roles_env(const EnvTags& tags, bool require_frames);
Result<void> reject_unframed_roles_model(const ModelSpec& spec, bool require_frames);

Result<void> walk_obs(const ObsNode& node, const NodePath& path, bool report_unknown_kinds);
Result<void> walk_input(const InputNode& node, const NodePath& path, bool report_unknown_kinds);
Result<void> reject_action(const std::vector<Actuator>& components);
Result<void> walk_obs_roles(const ObsNode& node, const NodePath& path, RolePolicy policy);
Result<void> walk_input_roles(const InputNode& node, const NodePath& path, RolePolicy policy);
Result<void> reject_action_roles(const std::vector<Actuator>& components, RolePolicy policy);
Result<void> walk_obs_frames(const ObsNode& node, const NodePath& path);
Result<void> walk_input_frames(const InputNode& node, const NodePath& path);
Result<void> reject_unframed_action(const std::vector<Actuator>& components);

Result<void> bare_field(const UnrecognizedFields& fields, const NodePath& path);
Result<void> bare_field_at(const UnrecognizedFields& fields, std::string_view location);
// "{tree} {path} declares unrecognized kind {kind}; ..."
std::string unknown_kind_msg(std::string_view tree, std::string_view kind, const NodePath& path);

}  // namespace tovrel::adapters
