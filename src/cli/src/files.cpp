#include "files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/base/utf8.hpp"
#include "tovrel/cli/http.hpp"
#include "tovrel/exec/process.hpp"

namespace tovrel::cli {

Result<std::string> read_descriptor(int fd, const Interrupt& interrupt) {
  // A pipe or a terminal may stay open without end, and a device may never end (/dev/zero):
  // the read waits in slices and asks the interrupt check between them, and at least every
  // slice while data keeps coming.
  auto stopped = [&interrupt] { return interrupt && interrupt(); };
  std::string data;
  char buf[65536];
  auto asked = std::chrono::steady_clock::now();
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now - asked >= kInterruptCheckPeriod) {
      asked = now;
      if (stopped()) return tl::unexpected(interrupted_error());
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kInterruptCheckPeriod.count()));
    if (ready < 0 && errno != EINTR) return tl::unexpected(os_error(errno));
    if (ready <= 0) {
      asked = std::chrono::steady_clock::now();
      if (stopped()) return tl::unexpected(interrupted_error());
      continue;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return tl::unexpected(os_error(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(os_error(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::optional<std::string>> read_file(const std::filesystem::path& path,
                                             const Interrupt& interrupt) {
  // With an interrupt check, without waiting for a writer when the path is a FIFO: the read
  // waits for one instead, where the check is asked.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (interrupt ? O_NONBLOCK : 0));
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return tl::unexpected(os_error(errno));
  }
  Result<std::string> data;
  if (interrupt) {
    data = read_descriptor(fd, interrupt);
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        data = tl::unexpected(os_error(errno));
        break;
      }
      if (n == 0) break;
      data->append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!data) return tl::unexpected(std::move(data).error());
  return std::optional<std::string>(std::move(*data));
}

Result<std::filesystem::path> follow_links(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  std::filesystem::path target = path;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0)
      return errno == ENOENT ? Result<std::filesystem::path>(target)
                             : tl::unexpected(os_error(errno));
    // A link is followed only when it is this user's: run as another user with the same
    // HOME (sudo keeps it), a command would otherwise write or delete, with that user's
    // rights, whatever file the home's owner linked there (config.toml -> /etc/shadow).
    if (!S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return target;
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(target, ec);
    if (ec) return tl::unexpected(os_error(ec.value()));
    target = link.is_absolute() ? link : target.parent_path() / link;
  }
  return tl::unexpected(os_error(ELOOP));
}

std::mutex& temporary_file_mutex() {
  static std::mutex m;
  return m;
}

namespace {

// The locks this process holds, by path.
struct HeldLock {
  int fd = -1;
  std::thread::id owner;
  int depth = 0;
};
std::mutex held_locks_mutex;
std::map<std::string, HeldLock> held_locks;

}  // namespace

Result<FileLock> FileLock::take(const std::filesystem::path& path, const Interrupt& interrupt) {
  std::string key = path.string();
  for (;;) {
    {
      const std::lock_guard<std::mutex> hold(held_locks_mutex);
      if (auto it = held_locks.find(key); it != held_locks.end()) {
        if (it->second.owner == std::this_thread::get_id()) {
          ++it->second.depth;
          return FileLock(std::move(key));
        }
      } else {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0 && errno == ENOENT)
          fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
          return tl::unexpected(os_error(errno).context(fmt::format("opening lock {}", key)));
        int locked = -1;
        do locked = ::flock(fd, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked == 0) {
          held_locks[key] = HeldLock{fd, std::this_thread::get_id(), 1};
          return FileLock(std::move(key));
        }
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK)
          return tl::unexpected(os_error(err).context(fmt::format("locking {}", key)));
      }
    }
    // Another command holds it for as long as its write or its refresh takes: wait in
    // slices, so that the user can still interrupt.
    TOVREL_TRY(pause_for(kInterruptCheckPeriod, interrupt));
  }
}

FileLock::~FileLock() {
  if (key_.empty()) return;
  const std::lock_guard<std::mutex> hold(held_locks_mutex);
  auto it = held_locks.find(key_);
  if (it == held_locks.end() || --it->second.depth > 0) return;
  ::close(it->second.fd);  // closing releases the lock
  held_locks.erase(it);
}

bool is_utf8(std::string_view text) { return base::is_valid_utf8(text); }

}  // namespace tovrel::cli
