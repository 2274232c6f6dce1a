// The viewer's readers of outside bytes: terminal key input, and HTTP requests on the page's
// server, both routed directly (target and headers) and sent whole through a loopback socket
// to a running server. The first byte picks one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "tovrel/viewer/http.hpp"
#include "tovrel/viewer/shared.hpp"
#include "tovrel/viewer/terminal.hpp"

#include "fuzz_util.hpp"

namespace vw = tovrel::viewer;

namespace {

std::shared_ptr<vw::HttpShared> make_shared_state() {
  auto shared = std::make_shared<vw::HttpShared>(true);
  shared->sources = {"main", "wrist"};
  shared->frame = "frame bytes";
  return shared;
}

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    const auto [line, rest] = tovrel_fuzz::split(s, '\n');
    out.emplace_back(line);
    s = rest;
  }
  return out;
}

// Sends the bytes to the server and reads its answer until it closes (or 2 s pass).
void over_socket(std::string_view in) {
  static const auto shared = make_shared_state();
  static const std::uint16_t port = [] {
    auto handle = vw::http::spawn(0, shared);
    if (!handle) tovrel_fuzz::fail("the viewer server did not start");
    return handle->port();
  }();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  std::size_t sent = 0;
  while (sent < in.size()) {
    const ssize_t n = ::send(fd, in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 2000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  shared->quit = false;
  shared->selected = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in = tovrel_fuzz::text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto shared = make_shared_state();
      for (const auto& key : vw::terminal::decode_keys(in)) vw::terminal::handle_key(key, *shared);
      break;
    }
    case 1: {
      // The target, then lines of "H:", "O:" or "S:" for Host, Origin and Sec-Fetch-Site.
      const auto [target, rest] = tovrel_fuzz::split(in, '\n');
      vw::http::RequestSource source;
      for (auto& line : lines(rest)) {
        if (line.size() < 2) continue;
        auto value = line.substr(2);
        if (line[0] == 'H')
          source.host.push_back(value);
        else if (line[0] == 'O')
          source.origin.push_back(value);
        else
          source.fetch_site.push_back(value);
      }
      auto shared = make_shared_state();
      (void)vw::http::changes_state(target);
      (void)vw::http::answer(target, source, 8123, *shared);
      break;
    }
    default:
      over_socket(in);
  }
  return 0;
}
