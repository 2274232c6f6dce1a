/*
 * Builds a path one step at a time, where each push copies the path and leaves the one it started
 * from unchanged.
 */
#include "tovrel/adapters/node_path.hpp"

namespace tovrel::adapters {

NodePath NodePath::push_key(std::string key) const {
  NodePath p = *this;
  p.segs_.emplace_back(std::move(key));
  return p;
}

NodePath NodePath::push_index(std::uint64_t index) const {
  NodePath p = *this;
  p.segs_.emplace_back(index);
  return p;
}

std::string NodePath::to_string() const { return path_text(segs_, "<root>"); }

}  // namespace tovrel::adapters
