#pragma once
// The action declaration of both adapter documents: ordered actuators, each a
// consecutive slice of the flat action vector, and an optional action clip.

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tovrel/adapters/encodings.hpp"
#include "tovrel/adapters/node.hpp"
#include "tovrel/adapters/num.hpp"

namespace tovrel::adapters {

struct Actuator {
  std::optional<std::string> role;  // none: a role-less ("opaque") slot
  Count dim = 0;
  std::optional<SingleEncoding> encoding;
  std::optional<Range> range;
  bool binary = false;
  std::optional<double> scale;
  bool invert = false;
  std::optional<double> threshold;
  bool clip = false;
  double fill = 0;
  bool optional = false;
  std::optional<std::string> frame;
  std::optional<std::string> reference;
  UnrecognizedFields unrecognized_fields;
  friend bool operator==(const Actuator&, const Actuator&) = default;
};

// The declaration as read, before its conversion checks.
struct ActionWire {
  std::vector<Actuator> components;
  std::optional<Range> clip;
};

struct Action {
  std::vector<Actuator> components;
  std::optional<Range> clip;
  friend bool operator==(const Action&, const Action&) = default;
};

// The conversion checks: finite fills, roles unique, fill only on role-less
// or optional actuators, role-less actuators carrying only dim and fill.
Result<Action> action_from_wire(ActionWire wire);

// Canonical writer: {"components":[...],"clip":[min,max]|null}.
void write_action(std::string& out, const Action& action);
void write_actuator(std::string& out, const Actuator& a);

}  // namespace tovrel::adapters
