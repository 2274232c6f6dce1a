#pragma once
// Child processes: a program found on the executable search path, run with a
// list of arguments (no shell), empty standard input, both output pipes
// captured whole, and waited for. No time-out applies.
//
//   exec::Command cmd{"docker", {"ps", "--all"}};
//   auto out = exec::run_process(cmd);   // error: the OS error of the start
//   if (out && out->status.success()) use(out->stdout_bytes);

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tovrel::exec {

/// How a finished child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;    ///< set for a normal exit
  std::optional<int> signal;  ///< set when a signal ended the child
  bool core_dumped = false;

  /// A normal exit with code 0.
  bool success() const noexcept { return code && *code == 0; }
  /// "1" for an exit code, "signal: 9 (SIGKILL)" for a signal, with " (core dumped)" when one was
  /// written.
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

/// The conventional name of a signal ("SIGKILL"), or nothing when it has none.
std::optional<std::string> signal_name(int signal);

/// What a finished child left: its two output streams (raw bytes) and its status.
struct ProcessOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  ExitStatus status;
};

struct Command {
  /// A name looked up on the PATH of this process, or a path with a "/".
  std::string program;
  std::vector<std::string> args;
  /// Working directory of the child; this process's when absent.
  std::optional<std::filesystem::path> cwd;
  /// Variables set (value) or removed (no value) in the child's environment, which
  /// otherwise is this process's.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  /// When set, output reaches it chunk by chunk (stderr flag, bytes) as it is read and
  /// ProcessOutput keeps none, so a caller can bound what it holds.
  std::function<void(bool is_stderr, std::string_view chunk)> on_output;
};

/// Starts the child, feeds it an empty standard input, reads both pipes until they
/// close (never blocking on one while the other fills) and waits for its end.
/// Fails with the OS error when the child cannot be started (ENOENT for a program
/// that does not exist) or its pipes fail, and with EINVAL, before anything runs, when
/// the program, an argument, a variable or the directory holds a NUL.
tl::expected<ProcessOutput, std::error_code> run_process(const Command& command);

// Captured output is bytes; `base::decode_utf8_lossy` (tovrel/base/utf8.hpp) makes it text.

}  // namespace tovrel::exec
