// libpng reading from bytes in memory: the part every PNG decoder of the
// project shares. Each decoder keeps its own layout rules; this is only the
// reader, its input and the first error libpng reported.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tovrel::adapters {

// The input of one read and the first error text libpng reported on it.
struct PngSource {
  std::span<const std::uint8_t> input;
  std::size_t pos = 0;
  std::string error;
};

// Creates a reader of `source`'s bytes. Its errors keep their text in
// source.error (the first one; "PNG error" when libpng gives none) and jump
// to the caller's setjmp(png_jmpbuf(png)), which must be armed before the
// reader is used; a read past the input's end is the error "unexpected end of
// PNG data". Warnings are ignored. False, with source.error "could not create
// the PNG reader", when libpng cannot make one; the caller then has nothing
// to destroy.
bool png_open_reader(PngSource& source, png_structp& png, png_infop& info);

}  // namespace tovrel::adapters
