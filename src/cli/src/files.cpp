#include "files.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

std::mutex& temporary_file_mutex() {
  static std::mutex m;
  return m;
}

bool is_utf8(std::string_view text) { return base::is_valid_utf8(text); }

}  // namespace tovrel::cli
