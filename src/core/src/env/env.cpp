/*
 * Supplies the default partial reset of a VectorEnv: a request that names no sub-environments
 * becomes a full reset, and one that names some is refused with advice on the alternatives.
 */
#include "tovrel/core/env/env.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tovrel::service {

std::string partial_reset_refusal(const std::vector<std::int32_t>& env_indices) {
  return fmt::format(
      "partial reset of sub-envs [{}] is not supported by this environment. Per-lane reset is only "
      "available for an env that overrides `VectorEnv::reset_subset`. Use NEXT_STEP autoreset (the "
      "env "
      "resets done lanes itself), run with num_envs == 1, or ensure all lanes terminate on the "
      "same step "
      "so the whole vector resets together.",
      fmt::join(env_indices, ", "));
}

// The refusal comes before reset is called, so no lane is touched. Even a list naming every lane
// is refused.
tl::expected<ResetResult, EnvRuntimeError> VectorEnv::reset_subset(ResetRequest request) {
  if (request.env_indices.empty()) return reset(std::move(request));
  return tl::unexpected(EnvRuntimeError::runtime(partial_reset_refusal(request.env_indices)));
}

}  // namespace tovrel::service
