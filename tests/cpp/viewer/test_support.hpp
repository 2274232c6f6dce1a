#pragma once
// Helpers of the viewer tests: PNG decoding and a minimal HTTP client.
#include <png.h>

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

/// GET `target` from 127.0.0.1:`port` with Connection: close; none when the
/// connection fails.
std::optional<HttpReply> http_get(std::uint16_t port, const std::string& target);

}  // namespace tovrel::viewer::testing
