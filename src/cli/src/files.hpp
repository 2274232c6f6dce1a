#pragma once
// File helpers of the command tool.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tovrel/cli/error.hpp"

namespace tovrel::cli {

/// Everything that `fd` gives up to its end, asking `interrupt` while it waits and while
/// data keeps coming: the interrupted error when it says so.
Result<std::string> read_descriptor(int fd, const Interrupt& interrupt);

/// Writes all of `bytes` to `fd` (a write cut short by a signal goes on); the OS error of a
/// write that fails.
Result<> write_all(int fd, std::string_view bytes);

/// The whole file, or none when it does not exist; other failures carry the OS error.
/// `interrupt` is asked while the read waits or goes on (a FIFO without a writer, a pipe
/// that stays open, an endless device such as /dev/zero): the interrupted error when it
/// says so. Without one the read blocks as plain reads do.
Result<std::optional<std::string>> read_file(const std::filesystem::path& path,
                                             const Interrupt& interrupt = {});

/// Held from the creation of a temporary file to its rename: the temporary names hold the
/// process id only, so two runs of the tool on threads of one process would otherwise take
/// (and rename, or unlink) each other's.
std::mutex& temporary_file_mutex();

/// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace tovrel::cli
