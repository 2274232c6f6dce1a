/*
 * Names the space types, works out the type of a spec from the alternative it holds, and puts a
 * prefix for the kind of error before a runtime error's message.
 */
#include "tovrel/spaces/spec.hpp"

#include <fmt/format.h>

namespace tovrel::spaces {

std::string_view space_type_name(SpaceType t) {
  switch (t) {
    case SpaceType::Unspecified:
      return "Unspecified";
    case SpaceType::Box:
      return "Box";
    case SpaceType::Discrete:
      return "Discrete";
    case SpaceType::MultiBinary:
      return "MultiBinary";
    case SpaceType::MultiDiscrete:
      return "MultiDiscrete";
    case SpaceType::Text:
      return "Text";
    case SpaceType::Dict:
      return "Dict";
    case SpaceType::Tuple:
      return "Tuple";
  }
  return "Unspecified";
}

SpaceType SpaceSpec::type() const noexcept {
  if (!kind) return SpaceType::Unspecified;
  // Indexed by the position of the alternative held in `kind`, so the entries must keep the order
  // of those alternatives. Reordering or adding one there without changing this table gives wrong
  // types or reads past its end.
  static constexpr SpaceType kTypes[] = {
      SpaceType::Box,  SpaceType::Discrete, SpaceType::MultiBinary, SpaceType::MultiDiscrete,
      SpaceType::Text, SpaceType::Dict,     SpaceType::Tuple};
  return kTypes[kind->index()];
}

std::string EnvRuntimeError::to_string() const {
  switch (kind) {
    case Kind::InvalidSpace:
      return "invalid space: " + message;
    case Kind::InvalidValue:
      return "invalid value: " + message;
    case Kind::Runtime:
      return "runtime error: " + message;
  }
  return message;
}

}  // namespace tovrel::spaces
