#include "tovrel/adapters/node_path.hpp"

#include <fmt/format.h>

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

std::string NodePath::to_string() const {
  if (segs_.empty()) return "<root>";
  std::string out;
  bool first = true;
  for (const auto& s : segs_) {
    if (const auto* k = std::get_if<std::string>(&s)) {
      if (!first) out += '.';
      out += *k;
    } else {
      out += fmt::format("[{}]", std::get<std::uint64_t>(s));
    }
    first = false;
  }
  return out;
}

}  // namespace tovrel::adapters
