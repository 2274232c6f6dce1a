#pragma once
// The TCP keep-alive settings of this process's own sockets that are
// connected to a loopback port: what a client's channel did to the
// connections it opened.
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace tovrel::socket_probe {

struct KeepAlive {
  bool on = false;
  int idle_s = 0;  // TCP_KEEPIDLE
  friend bool operator==(const KeepAlive&, const KeepAlive&) = default;
  friend void PrintTo(const KeepAlive& k, std::ostream* os) {
    *os << "{on=" << k.on << ", idle_s=" << k.idle_s << "}";
  }
};

// One entry per open TCP socket whose peer is `port` on this host (the
// client ends; the server ends have the port as their own).
inline std::vector<KeepAlive> sockets_connected_to(int port) {
  std::vector<KeepAlive> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0)
      continue;
    int peer_port = -1;
    if (peer.ss_family == AF_INET)
      peer_port = ntohs(reinterpret_cast<const sockaddr_in&>(peer).sin_port);
    if (peer.ss_family == AF_INET6)
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6&>(peer).sin6_port);
    if (peer_port != port) continue;
    KeepAlive k;
    int value = 0;
    socklen_t size = sizeof(value);
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_KEEPALIVE, &value, &size) == 0)
      k.on = value != 0;
    size = sizeof(value);
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_KEEPIDLE, &value, &size) == 0)
      k.idle_s = value;
    out.push_back(k);
  }
  ::closedir(dir);
  return out;
}

}  // namespace tovrel::socket_probe
