#pragma once
// The command tool's entry: parse, load the profile store, run one command
// body, report a failure, return the exit status.

#include <functional>
#include <string>
#include <vector>

#include "tovrel/cli/error.hpp"
#include "tovrel/cli/stream.hpp"
#include "tovrel/cli/style.hpp"

namespace tovrel::cli {

/// What a run reads besides its arguments; tests replace standard input.
struct RunContext {
  /// Reads all of standard input (the credential helper, `eval submit -`).
  std::function<Result<std::string>()> read_stdin;
  /// Asked while the run waits (pauses, requests): true once the user has
  /// interrupted it. The run then ends with status 130 and no report.
  Interrupt interrupted;
};

/// Runs one command line (without the program name). The status is 0, 1 or 2,
/// or 130 when the run was interrupted; an error only when writing the run's
/// own report failed.
Result<int> run_cli(const std::vector<std::string>& args, OutStream& out, OutStream& err,
                    bool out_tty, bool err_tty, const RunContext& context = {});

/// The status of a run that the user interrupted.
inline constexpr int kInterruptedStatus = 130;

/// The version block.
Result<> version(OutStream& out, const Style& style);

/// TOVREL_CLI_DISTRIBUTION trimmed when set, UTF-8 and not blank; else "standalone".
std::string cli_distribution();

/// All of the process's standard input; the interrupted error as soon as `interrupt` says so.
Result<std::string> read_process_stdin(const Interrupt& interrupt = {});

}  // namespace tovrel::cli
