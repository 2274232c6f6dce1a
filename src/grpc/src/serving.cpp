#include "tovrel/grpc/serving.hpp"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "tovrel/exec/thread.hpp"
#include "tovrel/grpc/channel.hpp"
#include "tovrel/log/log.hpp"

namespace tovrel::rpc {

namespace {

// The server's own pings: every 30 s, 10 s to answer (tests shorten them).
std::atomic<int> g_ping_every_ms{30'000};
std::atomic<int> g_ping_answer_ms{10'000};

// A ping waits behind whatever the transport is writing. A client that stops
// reading in the middle of a large answer leaves that write stuck, so the
// ping never leaves and its answer time never starts: the client would hold
// its session for as long as its socket stays open. The kernel ends such a
// connection instead once data sent on it has gone unacknowledged, or its
// window has stayed shut, for as long as a ping may take to come due and be
// answered. (A Unix-domain socket has no such bound; the option fails there,
// and AcceptedSockets::cut_stalled bounds it instead.)
std::chrono::milliseconds stuck_write_limit() {
  return std::chrono::milliseconds(static_cast<unsigned int>(g_ping_every_ms.load()) +
                                   static_cast<unsigned int>(g_ping_answer_ms.load()));
}

void bound_stuck_writes(int fd) {
  const auto limit_ms = static_cast<unsigned int>(stuck_write_limit().count());
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit_ms, sizeof limit_ms);
}

}  // namespace

void apply_server_keepalive(::grpc::ServerBuilder& builder) {
  skip_mutex_deadlock_detection();
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 10'000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // The server pings its clients too, so that a client that vanished or was
  // stopped gives its session back within a minute (not gRPC's two hours).
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, g_ping_every_ms.load());
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, g_ping_answer_ms.load());
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // With gRPC's bandwidth-delay probe on (its default) the transport queues
  // its own initial window after this one, which replaces it: 4 MiB while
  // memory is plentiful, at most 32 MiB, less under memory pressure. A
  // stream's window then exceeds that by at most 1 MiB (what a waiting read
  // still lacks). This value holds only if the probe is switched off.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 4 << 20);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_FRAME_SIZE, 1 << 20);
}

void set_server_pings_for_testing(std::chrono::milliseconds every,
                                  std::chrono::milliseconds answer_within) {
  g_ping_every_ms = static_cast<int>(every.count());
  g_ping_answer_ms = static_cast<int>(answer_within.count());
}

namespace {

constexpr auto kAcceptSlice = std::chrono::milliseconds(100);
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(20);
constexpr auto kAcceptWarnEvery = std::chrono::minutes(1);
// How often a drain looks whether the service still has calls.
constexpr auto kDrainWatchPeriod = std::chrono::milliseconds(50);
// How often the Unix-domain connections are looked at for a peer that
// stopped reading.
constexpr auto kStallCheckPeriod = std::chrono::milliseconds(250);

// Counts a run of failed accepts and tells when one is worth a warning: the
// first of the run, then at most one a minute while it lasts.
class AcceptFailures {
 public:
  bool failed(std::chrono::steady_clock::time_point now) {
    ++count_;
    if (count_ > 1 && now - last_warned_ < kAcceptWarnEvery) return false;
    last_warned_ = now;
    return true;
  }
  std::uint64_t count() const { return count_; }
  // Ends the run: the number of failures it had (0 when there was none).
  std::uint64_t recovered() { return std::exchange(count_, 0); }

 private:
  std::uint64_t count_ = 0;
  std::chrono::steady_clock::time_point last_warned_{};
};

// Accept failures that say nothing about the listener itself.
bool transient_accept_error(const IoError& e) {
  switch (e.code.value()) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> socket_file_id(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The Unix socket file of a listener and its identity, read while it is open.
struct OwnedSocket {
  std::string path;
  FileId id;
};

std::optional<OwnedSocket> owned_socket(const Acceptor& acceptor) {
  // Recorded at the bind: the path may have been taken over since.
  if (auto file = acceptor.bound_file())
    return OwnedSocket{file->path,
                       FileId{static_cast<dev_t>(file->dev), static_cast<ino_t>(file->ino)}};
  auto addr = acceptor.local_addr();
  if (!addr) return std::nullopt;
  const auto* unix_bind = std::get_if<UnixBind>(&*addr);
  if (unix_bind == nullptr) return std::nullopt;
  auto id = socket_file_id(unix_bind->path);
  if (!id) return std::nullopt;
  return OwnedSocket{unix_bind->path, *id};
}

void close_and_unlink(std::unique_ptr<Acceptor> acceptor,
                      const std::optional<OwnedSocket>& socket) {
  if (!socket) {
    acceptor.reset();
    return;
  }
  // Under the path's lock, so that no other server claims the path between the check and the
  // removal. The file is compared while the listener still holds it open: once it is closed,
  // another server may find the path stale, remove it and bind a socket file of its own that
  // gets the freed inode number, and would look like ours.
  const SocketPathLock lock(socket->path);
  const bool ours = socket_file_id(socket->path) == socket->id;
  acceptor.reset();
  if (ours) ::unlink(socket->path.c_str());
}

// The connections a server accepted, so that a drain that runs out can cut
// them, as can a Unix-domain peer that stopped reading. gRPC owns and closes
// each descriptor; an entry is only acted on while its descriptor still names
// the socket that was accepted (same device and inode), so a number gRPC
// closed and the process reused is left alone.
class AcceptedSockets {
 public:
  void add(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    int domain = 0;
    socklen_t len = sizeof(domain);
    const bool unix_domain =
        ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX;
    std::lock_guard g(m_);
    // An earlier entry under the same number is a socket gone. Entries whose
    // socket is gone go once the list has doubled since the last sweep, so
    // it stays within twice the connections still open and a burst of
    // connections costs no sweep per accept.
    std::erase_if(sockets_, [fd](const Entry& e) { return e.fd == fd; });
    if (sockets_.size() >= sweep_at_) {
      std::erase_if(sockets_, [](const Entry& e) { return !e.still_open(); });
      sweep_at_ = std::max(kFirstSweep, 2 * sockets_.size());
    }
    sockets_.push_back(Entry{fd, st.st_dev, st.st_ino, unix_domain});
  }

  // The Unix-domain counterpart of bound_stuck_writes: shuts a connection
  // down (as cut() does) once what waits in its socket has stayed there,
  // unread and unchanged, for `limit`. A live client's transport reads its
  // socket whenever data arrives, whatever its callers do, so only a peer
  // that stopped (a stopped or hung process) leaves its data there; with a
  // write stuck behind it, the server's ping never leaves either.
  void cut_stalled(std::chrono::steady_clock::time_point now, std::chrono::milliseconds limit) {
    std::lock_guard g(m_);
    for (Entry& e : sockets_) {
      if (!e.unix_domain || e.cut) continue;
      int queued = 0;
      if (!e.still_open() || ::ioctl(e.fd, SIOCOUTQ, &queued) != 0) continue;
      if (queued == 0 || queued != e.queued) {
        e.queued = queued;
        e.queued_since = now;
      } else if (now - e.queued_since >= limit) {
        TOVREL_DEBUG(kLifecycleLogTarget,
                     "a client read nothing of its answer for the ping interval and answer "
                     "time: cutting its connection",
                     log::kv("unread_bytes", queued));
        (void)::shutdown(e.fd, SHUT_RDWR);
        e.cut = true;
      }
    }
  }

  // Shuts every accepted socket still open down in both directions: its
  // reads and writes fail at once, also a write stuck behind a peer that no
  // longer reads, and gRPC ends the connection.
  void cut() {
    std::lock_guard g(m_);
    for (const Entry& e : sockets_) {
      if (e.still_open()) (void)::shutdown(e.fd, SHUT_RDWR);
    }
    sockets_.clear();
  }

 private:
  struct Entry {
    int fd;
    dev_t dev;
    ino_t ino;
    bool unix_domain;
    // What waited unread in the socket at the last look, and since when.
    int queued = 0;
    std::chrono::steady_clock::time_point queued_since{};
    bool cut = false;
    bool still_open() const {
      struct stat st {};
      return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }
  };
  static constexpr std::size_t kFirstSweep = 64;
  std::mutex m_;
  std::vector<Entry> sockets_;
  std::size_t sweep_at_ = kFirstSweep;
};

}  // namespace

void release_listener(std::unique_ptr<Acceptor> acceptor) {
  if (!acceptor) return;
  auto socket = owned_socket(*acceptor);
  close_and_unlink(std::move(acceptor), socket);
}

tl::expected<void, Error> serve_until_shutdown(
    ::grpc::Server& server, std::unique_ptr<Acceptor> acceptor, const ShutdownTrigger& trigger,
    std::optional<std::chrono::nanoseconds> drain_timeout, std::string accept_thread_name,
    std::optional<exec::CancellationToken> hurry, std::function<bool()> calls_open) {
  // The socket file this server owns (compared again before it is removed).
  const auto socket = owned_socket(*acceptor);

  exec::CancellationToken done;
  auto on_fire = trigger.token().on_cancel([done] { done.cancel(); });
  std::atomic<bool> stop{false};
  std::optional<Error> failure;
  AcceptedSockets accepted_sockets;

  Acceptor* listener = acceptor.get();
  const auto stall_limit = stuck_write_limit();
  auto accept_loop = [&, listener] {
    // A run of failed accepts (the process out of descriptors lasts as long as
    // its clients hold them) is logged when it starts, at most once a
    // minute while it lasts, and once more when a connection is accepted again.
    AcceptFailures failures;
    auto next_stall_check = std::chrono::steady_clock::now();
    while (!stop.load(std::memory_order_acquire)) {
      if (const auto now = std::chrono::steady_clock::now(); now >= next_stall_check) {
        accepted_sockets.cut_stalled(now, stall_limit);
        next_stall_check = now + kStallCheckPeriod;
      }
      auto accepted = listener->accept(kAcceptSlice);
      if (!accepted) {
        if (transient_accept_error(accepted.error())) {
          if (failures.failed(std::chrono::steady_clock::now()))
            TOVREL_WARN(kLifecycleLogTarget, "accept failed; continuing",
                        log::kv("error", accepted.error().message),
                        log::kv("failed_accepts", failures.count()));
          // Out of descriptors or memory: give the server a moment.
          std::this_thread::sleep_for(kAcceptRetryPause);
          continue;
        }
        failure = Error::transport(TransportError::Io{accepted.error()});
        done.cancel();
        return;
      }
      if (*accepted) {
        if (const auto failed = failures.recovered())
          TOVREL_INFO(kLifecycleLogTarget, "accepting connections again",
                      log::kv("failed_accepts", failed));
        bound_stuck_writes(**accepted);
        accepted_sockets.add(**accepted);
        ::grpc::AddInsecureChannelFromFd(&server, **accepted);
      }
    }
  };
  auto thread = exec::spawn_thread(std::move(accept_thread_name), accept_loop);
  if (!thread) {
    failure = from_exec_error(std::move(thread.error()));
  } else {
    done.wait();
    stop.store(true, std::memory_order_release);
    thread->join();
  }
  on_fire.reset();
  // Nothing accepts any more: the listener goes now, not after the drain, so
  // that a client connecting meanwhile is refused at once rather than left
  // in the backlog of a server that will never answer it.
  close_and_unlink(std::move(acceptor), socket);

  // The accept thread is gone, so no connection comes after the cancel; the
  // registration ends (waiting for a cancel under way) before the server can.
  // gRPC's own cancel cannot end a call whose answer is stuck in a write to a
  // peer that stopped reading (the transport waits for that write before it
  // closes), so the connections are cut as well.
  exec::CancellationToken cut_now;
  exec::CancelRegistration hurried;
  if (hurry) {
    hurried = hurry->on_cancel([&server, cut_now] {
      ::grpc_server_cancel_all_calls(server.c_server());
      cut_now.cancel();
    });
  }
  // The moment a bounded drain runs out: gRPC then cancels the calls still
  // running, and the connections still open are cut.
  std::optional<std::chrono::steady_clock::time_point> drain_ends;
  if (drain_timeout && !failure) {
    const auto d = std::max(*drain_timeout, std::chrono::nanoseconds::zero());
    if (d <= std::chrono::hours(24 * 365 * 100)) drain_ends = std::chrono::steady_clock::now() + d;
  }
  // Watches the service's calls while the server drains (see calls_open) and
  // cuts the connections when the drain runs out or is hurried.
  exec::CancellationToken drained;
  std::optional<std::thread> watch;
  if (calls_open || drain_ends || hurry) {
    auto watcher = exec::spawn_thread(
        "tovrel-drain", [&server, &calls_open, &accepted_sockets, drained, cut_now, drain_ends] {
          const auto stall_limit = stuck_write_limit();
          std::optional<std::chrono::steady_clock::time_point> quiet_since;
          bool quiet_cut = false;
          while (!drained.wait_for(kDrainWatchPeriod)) {
            const auto now = std::chrono::steady_clock::now();
            if (cut_now.is_cancelled() || (drain_ends && now >= *drain_ends)) {
              accepted_sockets.cut();
              return;
            }
            accepted_sockets.cut_stalled(now, stall_limit);
            if (!calls_open || quiet_cut) continue;
            if (calls_open()) {
              quiet_since.reset();
            } else if (!quiet_since) {
              quiet_since = now;
            } else if (now - *quiet_since >= kQuietBeforeCut) {
              TOVREL_DEBUG(kLifecycleLogTarget,
                           "no call left in the drain: cutting the connections still open");
              ::grpc_server_cancel_all_calls(server.c_server());
              quiet_cut = true;
            }
          }
        });
    // Without a thread the drain is as it was: bounded by its time-out only.
    if (watcher) watch = std::move(*watcher);
  }
  if (!drain_timeout || failure) {
    if (failure) {
      server.Shutdown(std::chrono::system_clock::now());
    } else {
      server.Shutdown();
    }
  } else {
    const auto d = std::max(*drain_timeout, std::chrono::nanoseconds::zero());
    // A bound beyond any practical range means no bound.
    if (d > std::chrono::hours(24 * 365 * 100)) {
      server.Shutdown();
    } else {
      server.Shutdown(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
    }
  }
  server.Wait();
  drained.cancel();
  if (watch) watch->join();
  hurried.reset();

  if (failure) return tl::unexpected(std::move(*failure));
  return {};
}

}  // namespace tovrel::rpc
