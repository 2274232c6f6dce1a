/*
 * Runs a command to its end and collects its output and exit status. run_process() refuses texts
 * with embedded NULs, sets up two pipes, spawns the child with a merged environment and default
 * signal handling, drains both pipes, and then reaps the child. The order matters: the parent must
 * drop its write ends before draining, and drain before waiting, or either side could block
 * forever. Failures to start or read come back as error codes, while a nonzero exit or a fatal
 * signal is a normal result.
 */
#include "tovrel/exec/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>

#include <fmt/format.h>

extern char** environ;

namespace tovrel::exec {
namespace {

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    // The -1 turns a later reset() into a no-op, so the destructor does not close a number that
    // may by then belong to another descriptor.
    fd = -1;
  }
};

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

// This process's environment with the command's changes laid over it.
std::vector<std::string> child_environment(const Command& command) {
  std::map<std::string, std::string> vars;
  // Keeps the inherited order, which the sorted map loses. With A=1 and B=2 inherited, setting
  // A=3, removing B and adding C=4 yields A=3, C=4.
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string key(entry.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1));
    // The first of duplicate entries wins, and an entry without '=' becomes a key with an empty
    // value.
    if (vars.emplace(key, value).second) order.push_back(key);
  }
  for (const auto& [key, value] : command.env) {
    if (value) {
      if (vars.insert_or_assign(key, *value).second) order.push_back(key);
    } else {
      vars.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& key : order) {
    auto it = vars.find(key);
    if (it != vars.end()) out.push_back(key + "=" + it->second);
  }
  return out;
}

bool holds_nul(const Command& command) {
  auto nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (nul(command.program) || (command.cwd && nul(command.cwd->native()))) return true;
  for (const auto& arg : command.args)
    if (nul(arg)) return true;
  for (const auto& [key, value] : command.env)
    if (nul(key) || (value && nul(*value))) return true;
  return false;
}

// Reads both pipes until each reaches its end.
std::error_code drain(int out_fd, int err_fd, std::string& out, std::string& err,
                      const std::function<void(bool, std::string_view)>& on_output) {
  // Both pipes are polled together: reading one to its end first would hang once the child blocks
  // on the other, full one.
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_code(errno);
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN, because a closed pipe may report only POLLHUP
      // and read() then returns the 0 that ends it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        if (on_output) {
          // With a callback the output strings stay empty. The view points into buf, which the
          // next read overwrites, so it holds only during the call.
          on_output(i == 1, std::string_view(buf, static_cast<std::size_t>(got)));
        } else {
          sinks[i]->append(buf, static_cast<std::size_t>(got));
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (got < 0) return errno_code(errno);
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
      }
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> signal_name(int signal) {
  // The abbreviation comes without its prefix, so 9 gives "KILL" and the result "SIGKILL"; an
  // unknown number gives null.
  const char* abbrev = ::sigabbrev_np(signal);
  if (abbrev == nullptr) return std::nullopt;
  return fmt::format("SIG{}", abbrev);
}

// An exit code of 3 gives "3"; signal 11 with a core dump gives "signal: 11 (SIGSEGV) (core
// dumped)".
std::string ExitStatus::to_string() const {
  if (code) return fmt::format("{}", *code);
  if (!signal) return "unknown";
  std::string out = fmt::format("signal: {}", *signal);
  if (auto name = signal_name(*signal)) out += fmt::format(" ({})", *name);
  if (core_dumped) out += " (core dumped)";
  return out;
}

tl::expected<ProcessOutput, std::error_code> run_process(const Command& command) {
  // The child receives C strings, which end at their first NUL: a text holding one would
  // reach it cut short (another argument, another file) instead of being refused.
  if (holds_nul(command)) return tl::unexpected(errno_code(EINVAL));
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of children started by other threads, where a stray
  // write end would delay end of file. The copies dup2 makes as 1 and 2 lose the flag and survive
  // the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return tl::unexpected(errno_code(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return tl::unexpected(errno_code(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.actions, out_write.fd, 1);
  posix_spawn_file_actions_adddup2(&actions.actions, err_write.fd, 2);
  std::string cwd;
  if (command.cwd) {
    cwd = command.cwd->string();
    // The directory changes before the exec, so a relative program path containing a slash is
    // resolved against cwd, not the caller's directory.
    posix_spawn_file_actions_addchdir_np(&actions.actions, cwd.c_str());
  }

  // Signals this process ignores (Python ignores SIGPIPE) or blocks must not carry over.
  SpawnAttr attr;
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXFSZ, SIGCHLD})
    sigaddset(&defaults, sig);
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setsigmask(&attr.attr, &mask);
  // The signal set and mask above take effect only when their flags are set here.
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args;
  args.reserve(command.args.size() + 1);
  args.push_back(command.program);
  args.insert(args.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must not change or grow from here until
  // the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc;
  if (command.program.find('/') != std::string::npos) {
    rc = ::posix_spawn(&pid, command.program.c_str(), &actions.actions, &attr.attr, argv.data(),
                       envp.data());
  } else {
    rc = ::posix_spawnp(&pid, command.program.c_str(), &actions.actions, &attr.attr, argv.data(),
                        envp.data());
  }
  // The spawn functions return the error number itself and do not report through errno.
  if (rc != 0) return tl::unexpected(errno_code(rc));
  // While the parent holds a write end, drain() never sees end of file. A descendant that
  // inherited one likewise prolongs the drain after the child has exited.
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  std::error_code read_error =
      drain(out_read.fd, err_read.fd, output.stdout_bytes, output.stderr_bytes, command.on_output);
  // After a failed drain the child may still be writing; with the read ends closed its writes fail
  // instead of blocking, so the wait below is not held up by a full pipe.
  out_read.reset();
  err_read.reset();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return tl::unexpected(errno_code(errno));
  }
  // Reported only after waitpid(), so that a read failure leaves no zombie behind.
  if (read_error) return tl::unexpected(read_error);
  if (WIFEXITED(status)) {
    output.status.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.status.signal = WTERMSIG(status);
    output.status.core_dumped = WCOREDUMP(status);
  }
  return output;
}

}  // namespace tovrel::exec
