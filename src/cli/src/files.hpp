#pragma once
// File helpers of the command tool.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "tovrel/cli/error.hpp"

namespace tovrel::cli {

/// The whole file, or none when it does not exist; other failures carry the OS error.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path);

/// Held from the creation of a temporary file to its rename: the temporary names hold the
/// process id only, so two runs of the tool on threads of one process would otherwise take
/// (and rename, or unlink) each other's.
std::mutex& temporary_file_mutex();

/// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace tovrel::cli
