// The page's server: one thread that waits on the listener and on every
// connection at once (poll), so that an idle, slow or stuck client never holds
// up another. The HTTP library parses each request head and writes its answer
// through an in-memory stream; this file owns the sockets, the limits and the
// time-outs.
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tovrel/exec/thread.hpp"
#include "tovrel/log/log.hpp"
#include "tovrel/viewer/http.hpp"

namespace tovrel::viewer::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kLogTarget = "tovrel_viewer::http";
constexpr const char* kThreadName = "tovrel-viewer-http";

constexpr std::size_t kMaxRequestLine = 4096;  ///< bytes, line end included
constexpr std::size_t kMaxHead = 8192;         ///< request line and headers, blank line included
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kMaxRequestsPerConnection = 100;
/// A connection must send a complete head within this time of opening or of its last answer.
constexpr auto kHeadTimeout = std::chrono::seconds(5);
/// An answer that the client takes no further for this long ends the connection.
constexpr auto kWriteTimeout = std::chrono::seconds(5);
/// After a refusal the connection reads (and drops) what the client still sends for a
/// short while, so that closing it does not reset the answer away.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{1} << 20;
/// Answers not yet sent, over every connection: beyond this, the connections quiet
/// longest lose theirs. A peer that asks for the frame on many connections and reads
/// none of it held one copy of the frame per connection.
constexpr std::size_t kMaxPendingBytes = std::size_t{64} << 20;
constexpr std::size_t kAcceptsPerRound = 64;
constexpr int kBacklog = 128;

// A request head in, its answer out: the HTTP library reads and writes through it.
class MemoryStream final : public httplib::Stream {
 public:
  MemoryStream(std::string_view in, std::string& out, int peer_port)
      : in_(in), out_(out), peer_port_(peer_port) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = peer_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::string& out_;
  int peer_port_;
};

std::vector<std::string> header_values(const httplib::Request& req, const char* name) {
  std::vector<std::string> out;
  auto [first, last] = req.headers.equal_range(name);
  for (auto it = first; it != last; ++it) out.push_back(it->second);
  return out;
}

// The request target as it arrived: the second word of the request line (the words
// parted by runs of blanks, as the HTTP library parts them). The library drops a
// "#fragment" from the target it reports; the routes see every byte.
std::string_view raw_target(std::string_view head) {
  std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  line.remove_prefix(std::min(line.find(' '), line.size()));  // the method
  line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
  return line.substr(0, line.find(' '));
}

// The HTTP library's request parsing and answer writing, without its sockets and
// threads. Used by the server's one thread only.
class Codec final : public httplib::Server {
 public:
  Codec(std::shared_ptr<HttpShared> shared, std::uint16_t port)
      : shared_(std::move(shared)), port_(port) {
    keep_alive_timeout_sec_ =
        std::chrono::duration_cast<std::chrono::seconds>(kHeadTimeout).count();
    keep_alive_max_count_ = kMaxRequestsPerConnection;
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Bodies are never read: after a request that has one, the connection closes.
      body_follows_ =
          req.has_header("Transfer-Encoding") ||
          (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
      RequestSource source{header_values(req, "Host"), header_values(req, "Origin"),
                           header_values(req, "Sec-Fetch-Site")};
      Response r = answer(target_, source, port_, *shared_);
      res.status = r.status;
      res.set_content(r.body, r.content_type.c_str());
      // No other site's page may show ours inside its own: framed, the page's
      // requests are its own (same-origin), and a click lured onto its buttons
      // would end the episode or switch the camera.
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
      return HandlerResponse::Handled;
    });
    set_logger(
        [this](const httplib::Request&, const httplib::Response& res) { status_ = res.status; });
  }

  /// Writes the answer to the request `head` into `out`; true when the connection
  /// may carry another request after it.
  bool respond(std::string_view head, std::string& out, bool last, int peer_port) {
    MemoryStream stream(head, out, peer_port);
    bool closed = false;
    status_ = 0;
    body_follows_ = false;
    target_ = raw_target(head);
    const bool ok = process_request(stream, last, closed, nullptr);
    // A head the library could not read (400) leaves the stream's framing in doubt.
    return ok && !closed && !last && !body_follows_ && status_ != 0 && status_ != 400;
  }

 private:
  std::shared_ptr<HttpShared> shared_;
  std::uint16_t port_;
  int status_ = 0;
  bool body_follows_ = false;
  std::string_view target_;  ///< of the request being answered, in its head
};

std::string refusal(int status, std::string_view reason, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, body.size(), body);
}

enum class Phase { Reading, Writing, Lingering };

struct Connection {
  int fd = -1;
  int peer_port = 0;
  Phase phase = Phase::Reading;
  std::string in;  ///< received bytes not yet answered, at most kMaxHead
  std::string out;
  std::size_t sent = 0;
  bool close_after = false;
  std::size_t served = 0;
  std::size_t dropped = 0;        ///< bytes read and dropped while lingering
  bool finished_sending = false;  ///< the client shut its side down
  Clock::time_point deadline;
  Clock::time_point active;  ///< last progress, for choosing whom to close when full
  bool dead = false;
};

// Where the next complete head ends, or why none can come.
struct Framing {
  enum class Kind { Incomplete, Head, LineTooLong, HeadTooLarge } kind = Kind::Incomplete;
  std::size_t length = 0;
};

Framing frame_head(std::string_view in) {
  const std::size_t line_end = in.find('\n');
  if (line_end == std::string_view::npos ? in.size() > kMaxRequestLine
                                         : line_end + 1 > kMaxRequestLine)
    return {Framing::Kind::LineTooLong};
  const std::size_t end = in.find("\r\n\r\n");
  if (end != std::string_view::npos) {
    if (end + 4 <= kMaxHead) return {Framing::Kind::Head, end + 4};
    return {Framing::Kind::HeadTooLarge};
  }
  if (in.size() >= kMaxHead) return {Framing::Kind::HeadTooLarge};
  return {};
}

}  // namespace

struct ServerHandle::State {
  std::uint16_t port = 0;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> pending{0};  ///< bytes of answers not yet sent, after each round

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

void ServerHandle::unblock() const {
  if (!state_ || state_->stopping.exchange(true)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(state_->wake_fd, &one, sizeof one);
}

std::uint16_t ServerHandle::port() const { return state_ ? state_->port : 0; }

std::size_t ServerHandle::pending_bytes() const { return state_ ? state_->pending.load() : 0; }

namespace {

class Server {
 public:
  Server(int listen_fd, std::shared_ptr<ServerHandle::State> state,
         std::shared_ptr<HttpShared> shared)
      : listen_fd_(listen_fd), state_(std::move(state)), codec_(std::move(shared), state_->port) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    for (auto& c : conns_) ::close(c.fd);
    ::close(listen_fd_);
  }

  void run() {
    std::vector<pollfd> fds;
    while (!state_->stopping.load()) {
      const Clock::time_point now = Clock::now();
      const bool accepting = now >= accept_pause_until_;
      fds.clear();
      fds.push_back(pollfd{state_->wake_fd, POLLIN, 0});
      fds.push_back(pollfd{accepting ? listen_fd_ : -1, POLLIN, 0});
      Clock::time_point next = now + std::chrono::seconds(1);
      if (!accepting) next = std::min(next, accept_pause_until_);
      for (const auto& c : conns_) {
        fds.push_back(
            pollfd{c.fd, static_cast<short>(c.phase == Phase::Writing ? POLLOUT : POLLIN), 0});
        next = std::min(next, c.deadline);
      }
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
      const int ready =
          ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
      if (ready < 0 && errno != EINTR) {
        TOVREL_WARN(kLogTarget, fmt::format("viewer: poll failed: {}", std::strerror(errno)));
        return;
      }
      if (ready > 0) {
        if (fds[0].revents != 0) {
          std::uint64_t count = 0;
          [[maybe_unused]] ssize_t n = ::read(state_->wake_fd, &count, sizeof count);
        }
        for (std::size_t i = 0; i < conns_.size(); ++i) {
          if (fds[i + 2].revents != 0) serve(conns_[i]);
        }
        if (fds[1].revents != 0) accept_new();
      }
      expire();
      std::erase_if(conns_, [](const Connection& c) {
        if (c.dead) ::close(c.fd);
        return c.dead;
      });
      state_->pending.store(pending());
    }
  }

 private:
  void accept_new() {
    for (std::size_t i = 0; i < kAcceptsPerRound; ++i) {
      sockaddr_in addr{};
      socklen_t len = sizeof addr;
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: give the ones in use a moment instead of spinning.
          accept_pause_until_ = Clock::now() + std::chrono::milliseconds(100);
        }
        return;
      }
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      if (live_count() >= kMaxConnections) close_quietest();
      const Clock::time_point now = Clock::now();
      Connection c;
      c.fd = fd;
      c.peer_port = ntohs(addr.sin_port);
      c.deadline = now + kHeadTimeout;
      c.active = now;
      conns_.push_back(std::move(c));
    }
  }

  std::size_t live_count() const {
    return static_cast<std::size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const Connection& c) { return !c.dead; }));
  }

  void close_quietest() {
    Connection* quietest = nullptr;
    for (auto& c : conns_) {
      if (!c.dead && (quietest == nullptr || c.active < quietest->active)) quietest = &c;
    }
    if (quietest != nullptr) quietest->dead = true;
  }

  std::size_t pending() const {
    std::size_t n = 0;
    for (const auto& c : conns_) {
      if (!c.dead) n += c.out.size() - c.sent;
    }
    return n;
  }

  // Keeps the answers waiting to be sent within kMaxPendingBytes by closing, quietest
  // first, connections that have not taken theirs; `keep` (just answered) stays.
  void limit_pending(const Connection& keep) {
    std::size_t total = pending();
    while (total > kMaxPendingBytes) {
      Connection* quietest = nullptr;
      for (auto& c : conns_) {
        if (c.dead || &c == &keep || c.sent >= c.out.size()) continue;
        if (quietest == nullptr || c.active < quietest->active) quietest = &c;
      }
      if (quietest == nullptr) return;
      total -= quietest->out.size() - quietest->sent;
      quietest->dead = true;
      std::string().swap(quietest->out);
      quietest->sent = 0;
    }
  }

  void expire() {
    const Clock::time_point now = Clock::now();
    for (auto& c : conns_) {
      if (!c.dead && now >= c.deadline) c.dead = true;
    }
  }

  void serve(Connection& c) {
    if (c.dead) return;
    switch (c.phase) {
      case Phase::Reading:
        receive(c);
        break;
      case Phase::Writing:
        flush(c);
        break;
      case Phase::Lingering:
        drop_input(c);
        return;
    }
    if (!c.dead && c.phase == Phase::Reading) advance(c);
    // A client that has finished sending gets the answers to its complete heads.
    if (!c.dead && c.phase == Phase::Reading && c.finished_sending) c.dead = true;
  }

  void receive(Connection& c) {
    char buf[4096];
    while (c.in.size() < kMaxHead) {
      const ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, kMaxHead - c.in.size()), 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        c.active = Clock::now();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n == 0) {
        c.finished_sending = true;
      } else {
        c.dead = true;  // the connection failed
      }
      return;
    }
  }

  // Answers the complete heads in the buffer, one at a time, as long as each
  // answer goes out at once.
  void advance(Connection& c) {
    while (!c.dead && c.phase == Phase::Reading) {
      const Framing framing = frame_head(c.in);
      switch (framing.kind) {
        case Framing::Kind::Incomplete:
          return;
        case Framing::Kind::LineTooLong:
          refuse(c, refusal(414, "URI Too Long", "request line too long"));
          break;
        case Framing::Kind::HeadTooLarge:
          refuse(c, refusal(431, "Request Header Fields Too Large", "request header too large"));
          break;
        case Framing::Kind::Head: {
          c.out.clear();
          c.sent = 0;
          ++c.served;
          const bool last = c.served >= kMaxRequestsPerConnection;
          const bool keep = codec_.respond(std::string_view(c.in).substr(0, framing.length), c.out,
                                           last, c.peer_port);
          c.in.erase(0, framing.length);
          c.close_after = !keep;
          c.phase = Phase::Writing;
          c.deadline = Clock::now() + kWriteTimeout;
          flush(c);
          limit_pending(c);
          continue;
        }
      }
      flush(c);
    }
  }

  void refuse(Connection& c, std::string answer) {
    c.in.clear();
    c.out = std::move(answer);
    c.sent = 0;
    c.close_after = true;
    c.phase = Phase::Writing;
    c.deadline = Clock::now() + kWriteTimeout;
  }

  void flush(Connection& c) {
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        c.active = Clock::now();
        c.deadline = c.active + kWriteTimeout;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.dead = true;
      return;
    }
    std::string().swap(c.out);
    c.sent = 0;
    if (c.close_after) {
      // Done sending; read what still comes for a moment, then close.
      ::shutdown(c.fd, SHUT_WR);
      std::string().swap(c.in);
      c.phase = Phase::Lingering;
      c.deadline = Clock::now() + kLinger;
      return;
    }
    c.phase = Phase::Reading;
    c.deadline = Clock::now() + kHeadTimeout;
  }

  void drop_input(Connection& c) {
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.dropped += static_cast<std::size_t>(n);
        if (c.dropped > kLingerBytes) c.dead = true;
        if (c.dead) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c.dead = true;
      return;
    }
  }

  int listen_fd_;
  std::shared_ptr<ServerHandle::State> state_;
  Codec codec_;
  std::vector<Connection> conns_;
  Clock::time_point accept_pause_until_{};
};

// A listening socket on 127.0.0.1:`port` and the port it got.
tl::expected<std::pair<int, std::uint16_t>, Error> listen_on(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(Error::from_errno(errno));
  auto fail = [fd] {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(Error::from_errno(err));
  };
  // SO_REUSEADDR only: a port held by another listener must fail to bind.
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::listen(fd, kBacklog) != 0) return fail();
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail();
  return std::pair{fd, ntohs(addr.sin_port)};
}

}  // namespace

tl::expected<ServerHandle, Error> spawn(std::uint16_t port, std::shared_ptr<HttpShared> shared) {
  auto listener = listen_on(port);
  if (!listener) return tl::unexpected(std::move(listener.error()));
  auto state = std::make_shared<ServerHandle::State>();
  state->port = listener->second;
  state->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (state->wake_fd < 0) {
    const int err = errno;
    ::close(listener->first);
    return tl::unexpected(Error::from_errno(err));
  }
  auto server = std::make_unique<Server>(listener->first, state, std::move(shared));
  auto thread =
      exec::spawn_thread(kThreadName, [server = std::move(server), port = state->port]() mutable {
        TOVREL_INFO(kLogTarget, fmt::format("viewer: serving on http://localhost:{}", port));
        server->run();
        server.reset();  // closes the listener and every connection
      });
  if (!thread) {
    std::fputs("spawn tovrel-viewer http thread\n", stderr);
    std::abort();
  }
  thread->detach();
  return ServerHandle(std::move(state));
}

}  // namespace tovrel::viewer::http
