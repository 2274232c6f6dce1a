/*
 * Turns address texts into bind targets, connect targets and normalized session addresses, and
 * takes the lock that guards claiming a socket path. The address parsers trim the text, branch on
 * its scheme and hand the rest to shared checks for Unix paths, ports and host:port authorities.
 * The first failed check ends the parse with an invalid-address error carrying the reason. Nothing
 * here resolves a host or opens a socket; only a relative Unix path consults the system, for the
 * working directory.
 */
#include "tovrel/grpc/address.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tovrel/base/try.hpp"
#include "tovrel/proto/text.hpp"

namespace tovrel::rpc {
namespace {

constexpr std::string_view kUnix = "unix://";
constexpr std::string_view kTcp = "tcp://";
constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

tl::unexpected<Error> invalid(std::string message) {
  return tl::unexpected(Error::invalid_address(std::move(message)));
}

// Without "://" the find gives npos and the whole text comes back, so callers test for the
// separator first.
std::string_view scheme_of(std::string_view text) { return text.substr(0, text.find("://")); }

// The reasons of the standard integer parser, in its order of checks: an
// empty text, then digit by digit an invalid digit or an overflow.
std::optional<std::string_view> port_failure(std::string_view text, std::uint16_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  std::string_view digits = text;
  // One leading plus is accepted, so "+80" reads as 80; a lone "+" counts as an invalid digit, not
  // as empty text.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return "invalid digit found in string";
  }
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the sum far inside 32 bits: at most 65535 * 10 + 9 = 655359.
    // It also decides which reason wins: "70000x" is too large, since the limit is passed before
    // the "x" is reached.
    if (value > 65535) return "number too large to fit in target type";
  }
  out = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

tl::expected<std::string, Error> current_dir() {
  std::vector<char> buf(PATH_MAX);
  // ERANGE means the path did not fit, so the buffer doubles and the call is repeated; any other
  // errno, such as that of a removed directory, ends in an error.
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE)
      return invalid(fmt::format("failed to read cwd: {}", IoError::from_errno(errno).message));
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

}  // namespace

tl::expected<std::uint16_t, Error> parse_port(std::string_view text, std::string_view label) {
  std::uint16_t port = 0;
  if (auto reason = port_failure(text, port))
    return invalid(fmt::format("invalid {} '{}': {}", label, text, *reason));
  return port;
}

tl::expected<std::string, Error> normalize_unix_path(std::string_view path) {
  if (path.empty()) return invalid("unix socket path cannot be empty");
  // The socket calls read the path only up to a NUL: the socket would be
  // made, or looked for, under a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos)
    return invalid("unix socket path cannot contain a NUL character");
  if (path.front() == '/') return std::string(path);
  auto cwd = TOVREL_TRY(current_dir());
  // A working directory of "/" already ends in the separator. With "/srv", "run/a.sock" becomes
  // "/srv/run/a.sock"; "." and ".." parts are left as written.
  if (cwd.empty() || cwd.back() != '/') cwd.push_back('/');
  return cwd + std::string(path);
}

tl::expected<void, Error> reject_nontcp_scheme(std::string_view text) {
  if (text.starts_with(kHttps))
    return invalid("https:// is reserved for control-plane URLs, not session links");
  if (text.find("://") != std::string_view::npos)
    return invalid(fmt::format("unsupported address scheme '{}'", scheme_of(text)));
  return {};
}

tl::expected<void, Error> validate_tcp_authority(std::string_view authority) {
  // Name resolution reads a host only up to a NUL: another host, or another
  // port, would be dialled than the one written.
  if (authority.find('\0') != std::string_view::npos)
    return invalid("tcp address cannot contain a NUL character");
  // Splitting at the last colon leaves the colons of a bracketed IPv6 host alone: "[::1]:5000" has
  // port "5000".
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos)
    return invalid(fmt::format("missing port in tcp session endpoint '{}'", authority));
  if (colon == 0)
    return invalid(fmt::format("missing host in tcp session endpoint '{}'", authority));
  std::string_view port_text = authority.substr(colon + 1);
  std::uint16_t port = 0;
  if (auto reason = port_failure(port_text, port))
    return invalid(fmt::format("invalid tcp port '{}': {}", port_text, *reason));
  return {};
}

tl::expected<BindTarget, Error> parse_bind_target(std::string_view address) {
  std::string_view text = proto::trim_whitespace(address);
  if (text.empty()) return invalid("empty address");
  if (text.starts_with(kUnix)) {
    auto path = TOVREL_TRY(normalize_unix_path(text.substr(kUnix.size())));
    return UnixBind{std::move(path)};
  }
  std::string_view host_port = text;
  if (text.find("://") != std::string_view::npos) {
    if (!text.starts_with(kTcp))
      return invalid(fmt::format("unsupported address scheme '{}'", scheme_of(text)));
    host_port = text.substr(kTcp.size());
    if (host_port.empty()) return invalid("empty tcp address");
  }
  // The listener resolves its host only up to a NUL.
  if (host_port.find('\0') != std::string_view::npos)
    return invalid("tcp address cannot contain a NUL character");
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    auto port = TOVREL_TRY(parse_port(host_port, "port"));
    return TcpBind{"127.0.0.1", port};
  }
  auto port = TOVREL_TRY(parse_port(host_port.substr(colon + 1), "tcp port"));
  std::string_view host = host_port.substr(0, colon);
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  return TcpBind{std::string(host), port};
}

tl::expected<EnvConnectTarget, Error> parse_env_connect_target(std::string_view address) {
  std::string_view text = proto::trim_whitespace(address);
  if (text.empty()) return invalid("empty address");
  if (text.starts_with(kUnix)) {
    auto path = normalize_unix_path(text.substr(kUnix.size()));
    if (!path) return tl::unexpected(std::move(path.error()));
    // The placeholder authority is never dialled: the Unix connector uses the path.
    return EnvConnectTarget{"http://[::]:50051", "unix://" + *path, *path};
  }
  if (text.starts_with(kTcp)) {
    std::string_view authority = text.substr(kTcp.size());
    TOVREL_TRY(validate_tcp_authority(authority));
    return EnvConnectTarget{fmt::format("http://{}", authority), fmt::format("tcp://{}", authority),
                            std::nullopt};
  }
  if (text.starts_with(kHttp)) {
    if (auto ok = validate_tcp_authority(text.substr(kHttp.size())); !ok)
      return tl::unexpected(std::move(ok.error()));
    return EnvConnectTarget{std::string(text), std::string(text), std::nullopt};
  }
  TOVREL_TRY(reject_nontcp_scheme(text));
  TOVREL_TRY(validate_tcp_authority(text));
  return EnvConnectTarget{fmt::format("http://{}", text), fmt::format("tcp://{}", text),
                          std::nullopt};
}

tl::expected<std::string, Error> normalize_tcp_session_address(std::string_view address) {
  std::string_view text = proto::trim_whitespace(address);
  if (text.empty()) return invalid("empty address");
  if (text.starts_with(kUnix))
    return invalid("unix sockets are not supported by tovrel-grpc; use tcp://host:port instead");
  std::string_view authority;
  if (text.starts_with(kTcp)) {
    authority = text.substr(kTcp.size());
  } else if (text.starts_with(kHttp)) {
    authority = text.substr(kHttp.size());
  } else {
    TOVREL_TRY(reject_nontcp_scheme(text));
    authority = text;
  }
  TOVREL_TRY(validate_tcp_authority(authority));
  return fmt::format("tcp://{}", authority);
}

// Locks the folder holding the socket, not the socket file, which may not exist yet; paths in the
// same folder therefore share one lock. The constructor reports no failure: if the folder cannot
// be opened or the lock is not obtained, fd_ stays negative and nothing is held. The lock is
// advisory and excludes only others that flock the same folder.
SocketPathLock::SocketPathLock(const std::string& socket_path) {
  // Claiming a path takes at most a bind and a probe of 200 ms; a lock held far longer is
  // someone else's (another user's, on a shared folder such as /tmp) and is not waited for.
  constexpr auto kLimit = std::chrono::seconds(5);
  constexpr auto kSlice = std::chrono::milliseconds(5);
  std::filesystem::path folder = std::filesystem::path(socket_path).parent_path();
  if (folder.empty()) folder = ".";
  // The lock belongs to the open file description, so a program started by exec that inherited the
  // descriptor would keep it held; O_CLOEXEC prevents that.
  fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere or an interrupting signal leads to another try after 5 ms until the
    // deadline; any other error gives up at once. The lock is tried before the clock is read, so a
    // free one is taken on the first pass.
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    std::this_thread::sleep_for(kSlice);
  }
}

SocketPathLock::~SocketPathLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace tovrel::rpc
