#pragma once
// A small reader of MP4 boxes for the recorder's tests.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tovrel::viewer::testing {

inline std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
inline std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
inline std::uint64_t be64(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint64_t{be32(b, at)} << 32 | be32(b, at + 4);
}

struct Box {
  std::string type;
  std::size_t start = 0;   // of the header
  std::size_t body = 0;    // first byte after the header
  std::uint64_t size = 0;  // whole box
  std::size_t end() const { return start + size; }
};

// The boxes one after the other in [from, to); nullopt when a size does not fit.
inline std::optional<std::vector<Box>> read_boxes(std::span<const std::uint8_t> b, std::size_t from,
                                                  std::size_t to) {
  std::vector<Box> out;
  std::size_t at = from;
  while (at < to) {
    if (to - at < 8) return std::nullopt;
    Box box;
    box.start = at;
    box.size = be32(b, at);
    box.type.assign(reinterpret_cast<const char*>(b.data() + at + 4), 4);
    box.body = at + 8;
    if (box.size == 1) {
      if (to - at < 16) return std::nullopt;
      box.size = be64(b, at + 8);
      box.body = at + 16;
    }
    if (box.size < box.body - at || box.size > to - at) return std::nullopt;
    out.push_back(box);
    at += box.size;
  }
  return out;
}

inline std::vector<std::string> types(const std::vector<Box>& boxes) {
  std::vector<std::string> out;
  for (const Box& b : boxes) out.push_back(b.type);
  return out;
}

// The children of a container box (`skip` bytes of its own fields first).
inline std::vector<Box> children(std::span<const std::uint8_t> b, const Box& parent,
                                 std::size_t skip = 0) {
  auto kids = read_boxes(b, parent.body + skip, parent.end());
  return kids ? *kids : std::vector<Box>{};
}

// The box at a path of types below the given boxes, e.g. {"moov", "trak", "tkhd"}.
inline std::optional<Box> find(std::span<const std::uint8_t> b, const std::vector<Box>& top,
                               const std::vector<std::string>& path) {
  const std::vector<Box>* level = &top;
  std::vector<Box> next;
  std::optional<Box> found;
  for (std::size_t i = 0; i < path.size(); ++i) {
    found.reset();
    for (const Box& box : *level) {
      if (box.type == path[i]) {
        found = box;
        break;
      }
    }
    if (!found) return std::nullopt;
    std::size_t skip = 0;
    if (found->type == "stsd" || found->type == "dref") skip = 8;  // full box + entry count
    if (found->type == "av01") skip = 78;                          // sample entry fields
    next = children(b, *found, skip);
    level = &next;
  }
  return found;
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tovrel::viewer::testing
