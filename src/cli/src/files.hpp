#pragma once
// File helpers of the command tool.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

/// The file that `path` names: symbolic links that this user owns followed, each relative one
/// from its own directory; a link another user owns is returned as it is, to be replaced. A
/// missing file (or the missing target of a link) is returned as it is, to be created.
Result<std::filesystem::path> follow_links(const std::filesystem::path& path);

/// Held from the creation of a temporary file to its rename: the temporary names hold the
/// process id only, so two runs of the tool on threads of one process would otherwise take
/// (and rename, or unlink) each other's.
std::mutex& temporary_file_mutex();

/// An advisory lock (flock) on a path, held by a command for as long as it reads a shared file
/// to write it back: commands of several processes (or threads) never write back a file that
/// another one changed since they read it. `credentials.json` is locked through the file
/// `credentials.json.lock` beside it (a session refresh also holds it from reading the refresh
/// token to storing the new pair, so no two commands send one refresh token); `config.toml`
/// through its folder, so that no lock file is left beside it. A thread that holds a lock may
/// take it again; threads of one process wait for each other here, since an flock belongs to
/// one open file description and a second open in the process would wait for its own lock.
class FileLock {
 public:
  /// Locks what is at `path` (a folder or a file), creating an empty file 0600 when nothing
  /// is; never through a symbolic link. Waits in slices of kInterruptCheckPeriod, asking
  /// `interrupt` at each.
  static Result<FileLock> take(const std::filesystem::path& path, const Interrupt& interrupt = {});
  FileLock(FileLock&& o) noexcept : key_(std::exchange(o.key_, std::string())) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::string key) : key_(std::move(key)) {}
  std::string key_;  // the locked path; empty once moved from
};

/// The lock of credentials.json: the file `credentials.json.lock` beside it, in its folder made
/// private first. A failure is told as the failure of the change the lock is taken for:
/// "{action} credential file {path}" over its cause.
Result<FileLock> take_credentials_lock(const std::filesystem::path& credentials_file,
                                       const Interrupt& interrupt = {},
                                       std::string_view action = "writing");

/// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace tovrel::cli
