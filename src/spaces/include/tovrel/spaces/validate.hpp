// Validation of space specifications. Every specification is validated once
// where it enters the system (builders, wire decoding); what passes may be
// relied on everywhere else.
#pragma once

#include <string_view>

#include <tl/expected.hpp>

#include "tovrel/spaces/spec.hpp"

namespace tovrel::spaces {

/// Validates `spec` whole from the root path "$"; the first error found.
tl::expected<void, SpaceError> validate_space(const SpaceSpec& spec);

/// Validates `spec` found at `path` (children of Dict and Tuple extend it:
/// "$.key", "$[2]").
tl::expected<void, SpaceError> validate_space_at(const SpaceSpec& spec, std::string_view path);

/// Validates `spec` found at `path` as `validate_space_at` does, except that the Dicts and
/// Tuples among a Dict's or Tuple's children are taken as valid and not walked: for a tree
/// built bottom up, each of them validated as it was built.
tl::expected<void, SpaceError> validate_bottom_up_at(const SpaceSpec& spec, std::string_view path);

/// Per-kind validators (the spec must hold that kind).
tl::expected<void, SpaceError> validate_box_at(const SpaceSpec& spec, std::string_view path);
tl::expected<void, SpaceError> validate_discrete_at(const SpaceSpec& spec, std::string_view path);
tl::expected<void, SpaceError> validate_multibinary_at(const SpaceSpec& spec,
                                                       std::string_view path);
tl::expected<void, SpaceError> validate_multidiscrete_at(const SpaceSpec& spec,
                                                         std::string_view path);
tl::expected<void, SpaceError> validate_text_at(const SpaceSpec& spec, std::string_view path);
tl::expected<void, SpaceError> validate_dict_at(const SpaceSpec& spec, std::string_view path);
tl::expected<void, SpaceError> validate_tuple_at(const SpaceSpec& spec, std::string_view path);

/// Decodes typed bounds (one element per scalar) of `dtype`.
tl::expected<std::vector<Scalar>, ScalarError> decode_typed(ByteSpan bytes, DType dtype);

/// Child paths: "{parent}.{key}" and "{parent}[{index}]".
std::string child_path(std::string_view parent, std::string_view key);
std::string index_path(std::string_view parent, std::size_t index);

}  // namespace tovrel::spaces
