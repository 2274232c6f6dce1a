#pragma once
// Images in the terminal: the choice of protocol and the bytes that show an
// RGB image in a cell area (kitty graphics, iTerm2 inline images, or 24-bit
// colour half-block characters).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tovrel/viewer/rgb.hpp"

namespace tovrel::viewer::graphics {

enum class ImageProtocol : std::uint8_t { HalfBlocks = 0, Kitty = 1, Iterm2 = 2 };

/// Reads one environment variable: none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

/// The protocol the terminal identified by `TMUX`, `STY`, `TERM`,
/// `TERM_PROGRAM` and `KITTY_WINDOW_ID` understands.
ImageProtocol detect_from(const EnvLookup& env);
/// detect_from over the process environment.
ImageProtocol detect();

/// Appends the output that shows `img` in an area of `cols` × `rows` cells
/// starting at the cursor.
void render_image(ImageProtocol protocol, const RgbImage& img, std::uint16_t cols,
                  std::uint16_t rows, std::string& out);

namespace detail {
/// The kitty commands of the `n`-th kitty image: the Base64 PNG in chunks of
/// 4096 characters, placed on `cols` × `rows` cells, then the deletion of
/// the image drawn before it.
void append_kitty_image(std::string_view b64, std::uint64_t n, std::uint16_t cols,
                        std::uint16_t rows, std::string& out);
}  // namespace detail

/// Standard Base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace tovrel::viewer::graphics
