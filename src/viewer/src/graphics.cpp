/*
 * Draws an image by appending terminal escape sequences to a string, as coloured half-block
 * characters, an iTerm2 inline image or a kitty graphics command. The protocol is detected from
 * environment variables, and render_image dispatches on it. The two picture protocols share one
 * path that shrinks large images, encodes them as PNG and wraps them in base64. The only state
 * kept between calls is an atomic image counter, from which the kitty image ids and stacking order
 * follow.
 */
#include "tovrel/viewer/graphics.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "tovrel/base/utf8.hpp"
#include "tovrel/viewer/encode.hpp"

namespace tovrel::viewer::graphics {
namespace {

// Counts the images sent with the kitty protocol, process-wide.
std::atomic<std::uint64_t> g_kitty_images{0};

// Longest side, in pixels, of a PNG sent to the terminal; larger images are shrunk first.
constexpr std::uint32_t kMaxSide = 1024;
// The kitty protocol allows at most 4096 base64 bytes per chunk, and wants every chunk but the
// last to be a multiple of 4.
constexpr std::size_t kKittyChunk = 4096;

// A variable's text, empty when unset or not valid Unicode.
std::string text_var(const EnvLookup& env, const char* name) {
  auto v = env(name);
  if (!v || !base::is_valid_utf8(*v)) return {};
  return *v;
}

// Uses the fallback instead of truncating, since 65537 would otherwise become 1.
std::uint16_t fit_u16(std::uint64_t v, std::uint16_t fallback) {
  return v > std::numeric_limits<std::uint16_t>::max() ? fallback : static_cast<std::uint16_t>(v);
}

// Cell-grid size of the image: c columns by g pixel rows (two per cell).
void grid_size(std::uint64_t w, std::uint64_t h, std::uint16_t cols, std::uint16_t rows,
               std::uint64_t& c, std::uint64_t& g) {
  // The floors of 1 keep the divisions below defined for an empty image.
  const std::uint64_t w1 = std::max<std::uint64_t>(w, 1);
  const std::uint64_t h1 = std::max<std::uint64_t>(h, 1);
  c = std::min<std::uint64_t>(std::max<std::uint64_t>(cols, 1), w1);
  // Fits the width first, then the height if that is too tall. A 640x480 image in 80 columns and
  // 24 rows gives c = 80 and g = 60; as 60 exceeds 48, g becomes 48 and c becomes 640 * 48 / 480 =
  // 64.
  g = h1 * c / w1;
  if (g > 2 * std::uint64_t{rows}) {
    g = std::max<std::uint64_t>(2 * std::uint64_t{rows}, 1);
    c = std::max<std::uint64_t>(w * g / h1, 1);
  } else {
    g = std::max<std::uint64_t>(g, 1);
  }
}

// Shows two pixels per cell: the upper half block takes the top pixel as its foreground colour and
// leaves the bottom one as background.
void render_half_blocks(const RgbImage& img, std::uint16_t cols, std::uint16_t rows,
                        std::string& out) {
  std::uint64_t c = 0, g = 0;
  grid_size(img.width, img.height, cols, rows, c, g);
  // Every top row needs a bottom row, so the height is rounded down to even but not below 2: 45
  // becomes 44, and 1 becomes 2.
  const std::uint64_t even = std::max<std::uint64_t>(g & ~std::uint64_t{1}, 2);
  const RgbImage scaled =
      frame::resize_triangle(img, static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(even));
  const std::size_t w = scaled.width;
  for (std::size_t y = 0; y + 1 < scaled.height; y += 2) {
    const std::uint8_t* top = scaled.data.data() + y * w * 3;
    const std::uint8_t* bottom = top + w * 3;
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* t = top + 3 * x;
      const std::uint8_t* b = bottom + 3 * x;
      // Colours are sent only when they differ from the cell to the left, which shortens the
      // output. The first cell of a row must send them, because the previous row ended with a
      // reset and because t - 3 would point outside the row.
      const bool changed = x == 0 || !std::equal(t, t + 3, t - 3) || !std::equal(b, b + 3, b - 3);
      if (changed)
        fmt::format_to(std::back_inserter(out), "\x1b[38;2;{};{};{};48;2;{};{};{}m", t[0], t[1],
                       t[2], b[0], b[1], b[2]);
      out += "\u2580";
    }
    out += "\x1b[0m\r\n";
  }
  // Erases from the cursor to the end of the screen, so that a taller earlier picture leaves no
  // rows behind.
  out += "\x1b[J";
}

void render_png_protocol(ImageProtocol protocol, const RgbImage& img, std::uint16_t cols,
                         std::uint16_t rows, std::string& out) {
  const std::uint64_t w = img.width, h = img.height;
  const RgbImage* src = &img;
  RgbImage scaled;
  if (std::max(w, h) > kMaxSide) {
    const std::uint64_t w1 = std::max<std::uint64_t>(w, 1), h1 = std::max<std::uint64_t>(h, 1);
    // Keeps the aspect ratio: 4000x3000 becomes 1024x768. For 1000x4000 the first step leaves nh
    // at 4000, so nh is set to 1024 and nw to 1000 * 1024 / 4000 = 256.
    std::uint64_t nw = std::min<std::uint64_t>(w, kMaxSide);
    std::uint64_t nh = std::max<std::uint64_t>(h * nw / w1, 1);
    if (nh > kMaxSide) {
      nh = kMaxSide;
      nw = std::max<std::uint64_t>(w * kMaxSide / h1, 1);
    }
    scaled =
        frame::resize_triangle(img, static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh));
    src = &scaled;
  }
  auto png = frame::encode_png(*src, 1);
  // A failed encoding appends nothing, leaving out as it was.
  if (!png) return;
  const std::string b64 = base64(*png);

  // The terminal fits the picture into the cell box by itself here, so no grid size is computed.
  if (protocol == ImageProtocol::Iterm2) {
    fmt::format_to(std::back_inserter(out),
                   "\x1b]1337;File=inline=1;width={};height={};preserveAspectRatio=1:{}\x07", cols,
                   rows, b64);
    return;
  }

  std::uint64_t c = 0, g = 0;
  // Uses the original size, so shrinking the PNG does not change the area it covers on screen.
  grid_size(w, h, cols, rows, c, g);
  const std::uint16_t place_cols = fit_u16(c, cols);
  // Two pixel rows share a cell, rounded up: 45 rows take 23 cells.
  const std::uint16_t place_rows = fit_u16(std::max<std::uint64_t>((g + 1) / 2, 1), rows);
  detail::append_kitty_image(b64, g_kitty_images.fetch_add(1), place_cols, place_rows, out);
}

}  // namespace

// Alternates between image ids 1 and 2, drawing the new picture above the old one before deleting
// the old, so there is no blank moment between frames. For n = 0 the id is 1 and id 2 is deleted;
// for n = 1 it is the reverse, with z one higher.
void detail::append_kitty_image(std::string_view b64, std::uint64_t n, std::uint16_t cols,
                                std::uint16_t rows, std::string& out) {
  const std::uint64_t id = (n % 2) + 1;
  const std::uint64_t prev = id == 1 ? 2 : 1;
  // The z index is a signed 32-bit value in the protocol, so it restarts at 0 after 2^31 images.
  const std::uint64_t z = n % (std::uint64_t{1} << 31);
  std::size_t pos = 0;
  bool first = true;
  do {
    const std::string_view chunk = b64.substr(pos, kKittyChunk);
    pos += chunk.size();
    const int more = pos < b64.size() ? 1 : 0;
    if (first) {
      // Only the first chunk carries the image's parameters. The q=2 stops the terminal from
      // replying, as replies would arrive as keyboard input, and C=1 keeps the cursor where it is.
      fmt::format_to(std::back_inserter(out),
                     "\x1b_Gf=100,a=T,i={},q=2,c={},r={},z={},C=1,m={};{}\x1b\\", id, cols, rows, z,
                     more, chunk);
      first = false;
    } else {
      fmt::format_to(std::back_inserter(out), "\x1b_Gm={};{}\x1b\\", more, chunk);
    }
  } while (pos < b64.size());
  fmt::format_to(std::back_inserter(out), "\x1b_Ga=d,d=I,i={},q=2\x1b\\", prev);
}

// Encodes three bytes as four characters and pads the last group with '=': "Man" gives "TWFu",
// "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The order matters: multiplexers are tested first, because programs inside them can still inherit
// variables such as KITTY_WINDOW_ID from the outer terminal. TMUX, STY and KITTY_WINDOW_ID count
// as soon as they are set, whatever their value. An unrecognised terminal gets half blocks, which
// need no image support.
ImageProtocol detect_from(const EnvLookup& env) {
  if (env("TMUX")) return ImageProtocol::HalfBlocks;
  if (env("STY")) return ImageProtocol::HalfBlocks;
  const std::string term = text_var(env, "TERM");
  if (term.starts_with("screen") || term.starts_with("tmux")) return ImageProtocol::HalfBlocks;
  const std::string program = text_var(env, "TERM_PROGRAM");
  if (term.find("kitty") != std::string::npos || term.find("ghostty") != std::string::npos ||
      program == "ghostty")
    return ImageProtocol::Kitty;
  if (env("KITTY_WINDOW_ID")) return ImageProtocol::Kitty;
  if (program == "mintty" || program == "WezTerm" || program == "iTerm.app")
    return ImageProtocol::Iterm2;
  return ImageProtocol::HalfBlocks;
}

ImageProtocol detect() {
  return detect_from([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

void render_image(ImageProtocol protocol, const RgbImage& img, std::uint16_t cols,
                  std::uint16_t rows, std::string& out) {
  if (protocol == ImageProtocol::HalfBlocks) {
    render_half_blocks(img, cols, rows, out);
  } else {
    render_png_protocol(protocol, img, cols, rows, out);
  }
}

}  // namespace tovrel::viewer::graphics
