#pragma once
// The command bodies (one per command path) that the dispatcher runs.

#include <optional>
#include <string>

#include "tovrel/cli/args.hpp"
#include "tovrel/cli/cli.hpp"
#include "tovrel/cli/config.hpp"
#include "tovrel/cli/stream.hpp"
#include "tovrel/cli/style.hpp"

namespace tovrel::cli {

// Profiles.
Result<> profile_list(ProfileStore& store, OutStream& out, const Style& style);
Result<> profile_use(ProfileStore& store, const std::string& name, OutStream& out, const Style& style);
Result<> profile_remove(ProfileStore& store, const std::string& name, OutStream& out, const Style& style);

// Session.
Result<> logout(ProfileStore& store, const std::optional<std::string>& profile, OutStream& out, const Style& style);
Result<int> whoami(ProfileStore& store, const std::optional<std::string>& profile, OutStream& out,
                   const Style& style);

}  // namespace tovrel::cli
