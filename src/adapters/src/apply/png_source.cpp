/*
 * Lets libpng read from a memory buffer and collects its error text in the PngSource.
 * png_open_reader registers the source's address with the reader, so the source must stay in place
 * for as long as the reader is used. Errors leave through png_longjmp, so a caller needs its
 * setjmp point set before it starts reading.
 */
#include "tovrel/adapters/apply/png_source.hpp"

#include <cstring>

namespace tovrel::adapters {

namespace {

void png_source_read(png_structp png, png_bytep out, png_size_t len) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when enough bytes remain; this also
  // keeps pos from passing the end of the input.
  if (len > src->input.size() - src->pos) png_error(png, "unexpected end of PNG data");
  std::memcpy(out, src->input.data() + src->pos, len);
  src->pos += len;
}

[[noreturn]] void png_source_error(png_structp png, png_const_charp msg) {
  auto* src = static_cast<PngSource*>(png_get_error_ptr(png));
  // The first message is kept, so a follow-up error cannot hide the original cause.
  if (src != nullptr && src->error.empty()) src->error = msg != nullptr ? msg : "PNG error";
  png_longjmp(png, 1);
}

void png_source_warning(png_structp, png_const_charp) {}

}  // namespace

bool png_open_reader(PngSource& source, png_structp& png, png_infop& info) {
  png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, png_source_error, png_source_warning);
  if (png == nullptr) {
    source.error = "could not create the PNG reader";
    return false;
  }
  info = png_create_info_struct(png);
  if (info == nullptr) {
    // Frees the reader and sets png back to null, so a caller that sees false has nothing to
    // destroy.
    png_destroy_read_struct(&png, nullptr, nullptr);
    source.error = "could not create the PNG reader";
    return false;
  }
  png_set_read_fn(png, &source, png_source_read);
  return true;
}

}  // namespace tovrel::adapters
