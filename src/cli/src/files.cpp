#include "files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tovrel/base/utf8.hpp"
#include "tovrel/exec/process.hpp"

namespace tovrel::cli {

Result<std::optional<std::string>> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return tl::unexpected(os_error(errno));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return tl::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::mutex& temporary_file_mutex() {
  static std::mutex m;
  return m;
}

bool is_utf8(std::string_view text) { return base::is_valid_utf8(text); }

}  // namespace tovrel::cli
