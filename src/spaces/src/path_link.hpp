#pragma once
// Where a node sits in a tree of spaces or values being walked: a chain of
// links up to the root's path, spelled out ("$.key[2]") only when a failure
// needs it. Spelling the path of every level on the way down cost time and
// memory in proportion to the depth at each level, so walking one deeply
// nested tree took time quadratic in its depth.
#include <cstddef>
#include <string>
#include <string_view>

#include "tovrel/spaces/validate.hpp"

namespace tovrel::spaces::detail {

struct PathLink {
  const PathLink* parent = nullptr;
  std::string_view text;  // the root's path, or this level's Dict key
  std::size_t index = 0;  // this level's Tuple index
  bool is_index = false;

  std::string path() const {
    if (parent == nullptr) return std::string(text);
    const std::string up = parent->path();
    return is_index ? index_path(up, index) : child_path(up, text);
  }
};

}  // namespace tovrel::spaces::detail
