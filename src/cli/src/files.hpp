#pragma once
// File helpers of the command tool.

#include <filesystem>
#include <optional>
#include <string>

#include "tovrel/cli/error.hpp"

namespace tovrel::cli {

/// The whole file, or none when it does not exist; other failures carry the OS error.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

/// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace tovrel::cli
