/*
 * Decodes PNG bytes held in memory and speaks plain HTTP over loopback sockets. http_get builds a
 * request and hands it to http_exchange, which connects, sends, reads until the peer closes or
 * time runs out, and splits what arrived at the first blank line. Failures come back as nullopt or
 * -1, so a test must check the result before using it. The caller of connect_loopback owns the
 * descriptor: read_until_close leaves it open.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tovrel::viewer::testing {

std::optional<RgbImage> decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // The begin call fills in the format found in the file, so the wanted one is set after it; the
  // finish call then converts to it.
  image.format = PNG_FORMAT_RGB;
  RgbImage out;
  out.width = image.width;
  out.height = image.height;
  out.data.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data.data(), 0, nullptr)) return std::nullopt;
  return out;
}

std::string HttpReply::header(const std::string& name) const {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // The colon is part of the match, so asking for "Content" does not find "Content-Type".
  const std::string want = lower(name) + ":";
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", pos + 2);
    // On the last line `end` is npos: substr stops at the end of the head, and the loop ends after
    // this pass.
    const std::string line = head.substr(pos + 2, end - pos - 2);
    if (lower(line.substr(0, want.size())) == want) {
      std::string v = line.substr(want.size());
      while (!v.empty() && v.front() == ' ') v.erase(v.begin());
      return v;
    }
    pos = end;
  }
  return {};
}

int connect_loopback(std::uint16_t port, int rcvbuf) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Received read_until_close(int fd, std::chrono::milliseconds limit) {
  Received out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted wait goes back to the deadline check above, which alone decides
    // when to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      out.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    out.closed = true;  // end of stream, or reset
    return out;
  }
}

namespace {

std::optional<HttpReply> parse_reply(const std::string& all) {
  const std::size_t split = all.find("\r\n\r\n");
  if (split == std::string::npos) return std::nullopt;
  HttpReply r;
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9. A shorter head leaves
  // status 0.
  if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
  return r;
}

}  // namespace

std::optional<HttpReply> http_exchange(std::uint16_t port, const std::string& request,
                                       std::chrono::milliseconds limit) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end the
  // test program. A partial send counts as a failure.
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return std::nullopt;
  }
  Received got = read_until_close(fd, limit);
  ::close(fd);
  return parse_reply(got.bytes);
}

std::optional<HttpReply> http_get(std::uint16_t port, const std::string& target) {
  return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port) + "\r\nConnection: close\r\n\r\n");
}

}  // namespace tovrel::viewer::testing
