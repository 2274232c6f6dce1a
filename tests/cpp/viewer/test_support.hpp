#pragma once
// Helpers of the viewer tests: PNG decoding and a minimal HTTP client.
#include <png.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tovrel/viewer/rgb.hpp"

namespace tovrel::viewer::testing {

/// Decodes an 8-bit RGB PNG; none when it is not one.
std::optional<RgbImage> decode_png(const std::string& bytes);

struct HttpReply {
  int status = 0;
  std::string head;  ///< status line and headers
  std::string body;
  std::string header(const std::string& name) const;
};

/// GET `target` from 127.0.0.1:`port` (Host "127.0.0.1:`port`") with
/// Connection: close; none when the connection fails.
std::optional<HttpReply> http_get(std::uint16_t port, const std::string& target);

/// A blocking TCP connection to 127.0.0.1:`port` (SO_RCVBUF set first when
/// `rcvbuf` > 0); -1 when it fails.
int connect_loopback(std::uint16_t port, int rcvbuf = 0);

/// Every byte the server sends on `fd` until it closes the connection or
/// `limit` passes (whichever is first); `closed` tells which.
struct Received {
  std::string bytes;
  bool closed = false;
};
Received read_until_close(int fd, std::chrono::milliseconds limit);

/// Sends `request` as it is to 127.0.0.1:`port` and reads the answer (the
/// first head and everything after it) until the server closes or `limit`
/// passes; none when the connection fails or no head arrives in time.
std::optional<HttpReply> http_exchange(std::uint16_t port, const std::string& request,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tovrel::viewer::testing
