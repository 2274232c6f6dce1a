// Render frames: PNG bytes to a uint8 Tensor.
#include <png.h>

#include <csetjmp>
#include <new>
#include <string>
#include <vector>

#include "tovrel/adapters/apply/png_source.hpp"

#include "client/env_client.hpp"
#include "errors.hpp"
#include "spaces/tensor.hpp"

namespace tovrel::python::client {
namespace {

// The largest decoded image accepted.
constexpr std::uint64_t kMaxDecodedBytes = 512ULL * 1024 * 1024;

// Holds what decode fills in. It lives in the caller's frame because libpng reports errors by a
// long jump, which would skip the destructors of objects in decode itself.
struct PngRead {
  tovrel::adapters::PngSource source;
  spaces::Bytes pixels;
  std::vector<png_bytep> rows;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  bool out_of_memory = false;
};

// Only trivially destructible locals live in this frame (setjmp).
bool decode(PngRead& st) {
  png_structp png = nullptr;
  png_infop info = nullptr;
  if (!tovrel::adapters::png_open_reader(st.source, png, info)) return false;
  // An error in a libpng call below, png_error included, comes back here with a nonzero value. The
  // two pointers are not changed between this point and such a jump, so they are still valid for
  // the release.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int color = png_get_color_type(png, info);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // Palettes become colour, low-depth grey becomes 8-bit grey, transparency
  // chunks become an alpha channel.
  png_set_expand(png);
  int layout = 0;  // 1 grey, 3 RGB, 4 RGBA, 0 anything else
  // A 4-bit palette image with a transparency chunk gives 4, without one 3. Grey with a
  // transparency chunk stays 0 and is converted below.
  if (depth <= 8) {
    if (color == PNG_COLOR_TYPE_GRAY && !trns)
      layout = 1;
    else if ((color == PNG_COLOR_TYPE_RGB || color == PNG_COLOR_TYPE_PALETTE) && !trns)
      layout = 3;
    else if (color == PNG_COLOR_TYPE_RGB_ALPHA ||
             ((color == PNG_COLOR_TYPE_RGB || color == PNG_COLOR_TYPE_PALETTE) && trns))
      layout = 4;
  }
  if (layout == 0) {
    // Grey with alpha, 16-bit samples: 8-bit RGBA.
    if (depth == 16) png_set_scale_16(png);
    if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA)
      png_set_gray_to_rgb(png);
    // Opaque 16-bit RGB gets a constant alpha here. Grey with a transparency chunk does not, as
    // the expansion above already made one.
    if (!(color & PNG_COLOR_MASK_ALPHA) && !trns) png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    layout = 4;
  }
  png_set_interlace_handling(png);
  // After this call the getters describe the converted image, not the stored one: a palette image
  // 10 pixels wide without transparency now has 3 channels and 30 bytes a row.
  png_read_update_info(png, info);
  st.width = png_get_image_width(png, info);
  st.height = png_get_image_height(png, info);
  st.channels = png_get_channels(png, info);
  const std::size_t rowbytes = png_get_rowbytes(png, info);
  if (st.channels != layout ||
      rowbytes != static_cast<std::size_t>(st.width) * static_cast<std::size_t>(layout)) {
    png_error(png, "unsupported PNG pixel layout");
  }
  const std::uint64_t total = static_cast<std::uint64_t>(rowbytes) * st.height;
  // Checked before allocating, since the size comes from the file's header: 20000 x 10000 RGBA
  // needs 800,000,000 bytes, more than 536,870,912, and is refused.
  if (total > kMaxDecodedBytes) png_error(png, "image size exceeds the 512 MiB decoding limit");
  // An exception must not leave this frame: it would skip the reader's
  // release below.
  try {
    st.pixels.resize(static_cast<std::size_t>(total));
    st.rows.resize(st.height);
  } catch (const std::bad_alloc&) {
    st.out_of_memory = true;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  // The pointers are taken only after the pixel buffer has its final size, as a later resize could
  // move it.
  for (std::uint32_t y = 0; y < st.height; ++y)
    st.rows[y] = st.pixels.data() + static_cast<std::size_t>(y) * rowbytes;
  png_read_image(png, st.rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

}  // namespace

py::object decode_render_frame(const spaces::Bytes& frame) {
  PngRead st;
  st.source.input = frame;
  if (!decode(st)) {
    if (st.out_of_memory) throw std::bad_alloc();
    raise_core_error(service::Error::internal(st.source.error));
  }
  // Height comes first: an image 3 wide and 2 high has shape (2, 3) in grey and (2, 3, 4) in RGBA.
  std::vector<std::uint64_t> shape{st.height, st.width};
  if (st.channels != 1) shape.push_back(static_cast<std::uint64_t>(st.channels));
  // These pointers lead into the pixel buffer, which is handed over next.
  st.rows.clear();
  return make_tensor(std::move(st.pixels), shape, "uint8");
}

}  // namespace tovrel::python::client
