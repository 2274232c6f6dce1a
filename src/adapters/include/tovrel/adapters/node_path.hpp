#pragma once
// The position of a node in an observation tree or a model input tree.

#include <cstdint>
#include <string>
#include <vector>

#include "tovrel/adapters/json.hpp"

namespace tovrel::adapters {

class NodePath {
 public:
  NodePath() = default;
  // Copies with one segment appended; the receiver is left unchanged.
  NodePath push_key(std::string key) const;
  NodePath push_index(std::uint64_t index) const;
  const std::vector<PathSeg>& segments() const { return segs_; }
  // "<root>" for the empty path; keys as they are (a "." before every key but
  // the first), indices as "[i]".
  std::string to_string() const;
  friend bool operator==(const NodePath&, const NodePath&) = default;

 private:
  std::vector<PathSeg> segs_;
};

}  // namespace tovrel::adapters
