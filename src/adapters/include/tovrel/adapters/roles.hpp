#pragma once
// The built-in registry of the standard roles.

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

namespace tovrel::adapters {

struct WidthFixed {
  std::uint32_t dim;
  friend bool operator==(const WidthFixed&, const WidthFixed&) = default;
};
struct WidthRotation {
  friend bool operator==(const WidthRotation&, const WidthRotation&) = default;
};
struct WidthFree {
  friend bool operator==(const WidthFree&, const WidthFree&) = default;
};
using WidthLaw = std::variant<WidthFixed, WidthRotation, WidthFree>;

struct RoleDef {
  std::string_view name;
  std::string_view description;
  WidthLaw width_law;
  bool needs_frame;
  bool needs_reference;
};

// The entry whose name equals `name` byte for byte, or nullptr.
const RoleDef* role_def(std::string_view name);
// The whole table, in its fixed order.
std::span<const RoleDef> role_registry();

}  // namespace tovrel::adapters
