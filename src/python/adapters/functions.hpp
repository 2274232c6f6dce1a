#pragma once
// The adapter functions and constants of the module: resolving a plan,
// checking environment tags against an environment's spaces, normalising
// adapter documents and building the describe envelope.
#include <cstddef>
#include <string_view>

#include "tovrel/adapters/env_tags.hpp"
#include "tovrel/adapters/model_spec.hpp"

#include "spaces/common.hpp"

namespace tovrel::python {
class Registry;
}

namespace tovrel::python::adapters {

/// The largest adapter document the readers accept, in bytes.
inline constexpr std::size_t kMaxSpecBytes = 4194304;

/// The document readers: the size limit, the reading, and the refusal texts
/// "invalid {label}: spec is {n} bytes, over the {limit}-byte limit",
/// "invalid {label} at {path}: {text}" and, at the document root,
/// "invalid {label}: {text}" (ValueError).
::tovrel::adapters::EnvTags read_env_tags_doc(std::string_view text);
::tovrel::adapters::ModelSpec read_model_spec_doc(std::string_view text);

/// ValueError at the first custom input of the model input tree (depth
/// first, dict entries in key order): custom inputs cannot be published.
void reject_custom_leaves(const ::tovrel::adapters::InputNode& input);

/// Adds the metadata keys, the role names and the vocabularies, in order.
bool register_constants(Registry& reg);

/// Adds the adapter constants, Advisory, AdapterPlan and the four adapter
/// functions, in registration order. False with a Python error set on
/// failure.
bool register_adapters(Registry& reg);

}  // namespace tovrel::python::adapters
